// The pace of vitals readings: 60 s normally, faster for a while when a
// person watches the machine's vitals. The window belongs to the runner and
// outlives hub connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"

namespace varnel::runner {

// The data of a "vitals_pace" frame; durations in nanoseconds.
struct VitalsPace {
  int64_t every = 0;
  int64_t for_ = 0;
};
VARNEL_RECORD(VitalsPace, FIELD(every), FIELD_AS(for_, "for"));

inline constexpr Duration kVitalsEvery = seconds(60);

class VitalsWindow {
 public:
  // The interval until the next reading.
  Duration pace(MonoTime now) VARNEL_EXCLUDES(mu_);
  // Takes a pace frame's data: the window ends `for` from now with the
  // interval `every`, both clamped. Opening a window kicks the loop for a
  // reading at once; a frame during a running window only changes it.
  void take(std::string_view data, MonoTime now) VARNEL_EXCLUDES(mu_);
  // Waits for the interval or a kick; false when ctx ended first.
  bool wait(const Context& ctx, const Clock& clock, Duration interval) VARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<MonoTime> fast_until_ VARNEL_GUARDED_BY(mu_);
  Duration every_ VARNEL_GUARDED_BY(mu_) = Duration::zero();
  // The one queued kick; a second while one waits is dropped.
  bool kicked_ VARNEL_GUARDED_BY(mu_) = false;
};

// The reading with its "every" (nanoseconds) set and "varnel_trash" set
// when not 0; text that is not an object is returned unchanged.
RawJson WithPace(const RawJson& reading, Duration every, int64_t trash_bytes);

}  // namespace varnel::runner
