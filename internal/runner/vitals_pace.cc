#include "internal/runner/vitals_pace.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "internal/base/json.h"
#include "internal/base/wait.h"

namespace varnel::runner {

Duration VitalsWindow::pace(MonoTime now) {
  MutexLock lock(mu_);
  if (fast_until_ && now < *fast_until_) return every_ > Duration::zero() ? every_ : kVitalsEvery;
  return kVitalsEvery;
}

void VitalsWindow::take(std::string_view data, MonoTime now) {
  Result<VitalsPace> p = DecodeJson<VitalsPace>(data);
  if (!p) return;  // undecodable pace frames are ignored
  Duration every = std::clamp(Duration(p->every), Duration(seconds(1)), Duration(seconds(60)));
  Duration span = std::clamp(Duration(p->for_), Duration::zero(), Duration(seconds(120)));
  MutexLock lock(mu_);
  bool running = fast_until_ && now < *fast_until_;
  fast_until_ = now + span;
  every_ = every;
  if (!running) {
    kicked_ = true;
    cv_.notify_all();
  }
}

bool VitalsWindow::wait(const Context& ctx, const Clock& clock, Duration interval) {
  MutexLock lock(mu_);
  // Either a kick or the interval ends the wait; only the context's end
  // stops the loop.
  (void)CondWaitUntil(ctx, lock, cv_, clock.Now() + interval, clock,
                      [&]() VARNEL_REQUIRES(mu_) { return kicked_; });
  kicked_ = false;
  return !ctx.Done();
}

RawJson WithPace(const RawJson& reading, Duration every, int64_t trash_bytes) {
  Result<boost::json::value> v = ParseJson(reading.text);
  if (!v || !v->is_object()) return reading;
  const boost::json::object& in = v->get_object();
  boost::json::object out;
  bool every_set = false, trash_set = trash_bytes == 0;
  auto putTrash = [&] {
    if (!trash_set) out["varnel_trash"] = trash_bytes;
    trash_set = true;
  };
  for (const auto& kv : in) {
    if (kv.key() == "every") {
      out["every"] = every.count();
      every_set = true;
      continue;
    }
    if (kv.key() == "varnel_trash") continue;
    if (kv.key() == "docker") putTrash();
    out[kv.key()] = kv.value();
    if (kv.key() == "at" && !every_set) {
      out["every"] = every.count();
      every_set = true;
    }
  }
  if (!every_set) out["every"] = every.count();
  putTrash();
  return RawJson{WriteJson(out)};
}

}  // namespace varnel::runner
