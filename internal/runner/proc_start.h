// When a process started, as the kernel reports it: with the pid it tells
// one process from a later one that got the same number.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/base/error.h"

namespace varnel::runner {

// The start time of process `pid` in microseconds since the system booted.
Result<std::int64_t> ProcessStartMicros(pid_t pid);

}  // namespace varnel::runner
