// The one way every listener of the core meets a refused accept. Running
// out of descriptors, buffers or memory is a moment's state of the whole
// process, not the listener's fault: the listener pauses (a short pause
// that grows while the refusals go on) and accepts again, and says so in
// the log once for the whole run of refusals. A connection that waits
// meanwhile stays in the kernel's backlog.
#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace varnel::net {

// True for the accept errors that pass once other connections end:
// EMFILE, ENFILE, ENOBUFS and ENOMEM.
bool AcceptRefusedForNow(int err);

class AcceptBackoff {
 public:
  static constexpr Duration kFirstPause = milliseconds(5);
  static constexpr Duration kMostPause = seconds(1);

  // `what` begins the log line ("http: accept").
  AcceptBackoff(std::string what, const Clock& clock) : what_(std::move(what)), clock_(clock) {}

  // After a refused accept (errno `err`): logs the first refusal of a run
  // of them, then pauses; false when ctx ended first.
  bool Pause(const Context& ctx, int err);
  // After an accept that succeeded: the next refusal starts a new run.
  void Accepted();

  // The pause the next refusal waits.
  Duration NextPause() const { return next_; }

 private:
  const std::string what_;
  const Clock& clock_;
  Duration next_ = kFirstPause;
  bool refusing_ = false;
};

}  // namespace varnel::net
