// The wait between two attempts to reach the hub: it starts small, doubles
// up to a ceiling, and carries a random extra of up to a fifth so that many
// machines cut off at once do not come back in step.
#pragma once

#include <functional>

#include "internal/base/clock.h"

namespace varnel::runner {

// Draws a duration evenly from 0 to `max`, both ends included.
using JitterFunc = std::function<Duration(Duration max)>;

// The default jitter source: the system's random generator.
Duration RandomJitter(Duration max);

class Backoff {
 public:
  Backoff(Duration min, Duration max) : min_(min), max_(max), current_(min) {}

  // The back-off before jitter.
  Duration current() const { return current_; }
  // The wait for this attempt: the back-off plus up to a fifth of it.
  Duration wait(const JitterFunc& jitter) const;
  // Doubles the back-off, but not beyond the ceiling.
  void grow();
  void reset() { current_ = min_; }

 private:
  const Duration min_;
  const Duration max_;
  Duration current_;
};

}  // namespace varnel::runner
