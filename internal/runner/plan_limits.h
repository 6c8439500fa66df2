// The runner's plan limits: the store picked once, the device's readers,
// and the handlers of limits_read, limits_reset and usage_source.
#pragma once

#include <functional>
#include <memory>

#include "internal/host/requests.h"
#include "internal/limits/limits.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

// The limits store of a runner: a folder store at LimitsShare, else (with
// limits on) at the default shared folder, else in memory; a folder that
// cannot be made falls back to memory with a warning.
std::shared_ptr<limits::Store> limitStore(const Options& o);

// Plan limits for a completed set of options; `emit` sends a "limits" frame.
std::shared_ptr<limits::Service> planLimits(const Options& o,
                                            std::function<void(const limits::Limits&)> emit);

Handlers planLimitHandlers(std::shared_ptr<limits::Service> service, const Clock* clock);

}  // namespace varnel::runner
