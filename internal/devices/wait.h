// A wait for one signal with a time limit, as the viewers' tasks wait for a
// change or their next tick.
#pragma once

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/queue.h"

namespace varnel::devices {

enum class waited { kSignal, kTimeout, kEnded };

// Waits until `s` is raised (its wake-up is taken), `d` passes on `clock`,
// or ctx ends.
inline waited waitOne(const Context& ctx, const Clock& clock, Duration d, Signal& s) {
  auto [tctx, cancel] = WithTimeout(ctx, d, clock);
  Result<size_t> got = WaitAny(tctx, {&s});
  cancel();
  if (got) {
    (void)s.TryTake();
    return waited::kSignal;
  }
  return ctx.Done() ? waited::kEnded : waited::kTimeout;
}

}  // namespace varnel::devices
