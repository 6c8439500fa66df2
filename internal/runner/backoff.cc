#include "internal/runner/backoff.h"

#include <cstdint>
#include <cstring>

#include "internal/base/random.h"

namespace varnel::runner {

Duration RandomJitter(Duration max) {
  if (max <= Duration::zero()) return Duration::zero();
  std::string bytes = RandomBytes(sizeof(uint64_t));
  uint64_t r = 0;
  std::memcpy(&r, bytes.data(), sizeof r);
  // The modulo bias over 2^64 is far below anything a back-off could show.
  return Duration(static_cast<int64_t>(r % (static_cast<uint64_t>(max.count()) + 1)));
}

Duration Backoff::wait(const JitterFunc& jitter) const {
  Duration extra = jitter ? jitter(current_ / 5) : Duration::zero();
  if (extra < Duration::zero()) extra = Duration::zero();
  if (extra > current_ / 5) extra = current_ / 5;
  return current_ + extra;
}

void Backoff::grow() {
  current_ *= 2;
  if (current_ > max_) current_ = max_;
}

}  // namespace varnel::runner
