// When a process started, as the kernel reports it: with the pid it tells
// one process from a later one that got the same number.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "internal/base/error.h"

namespace varnel::runner {

// What the kernel tells of one process.
struct ProcessStat {
  std::int64_t start = 0;  // microseconds since the Unix epoch
  char state = '?';        // 'Z' once it has ended and waits to be reaped
  pid_t group = 0;         // its process group
};

// The kernel's record of process `pid`; an error for a pid of 0 or below.
Result<ProcessStat> ReadProcessStat(pid_t pid);

// The start time of process `pid` in microseconds since the Unix epoch
// (on Linux the boot time plus the start after boot; on macOS sysctl's
// kern.proc.pid), so a pid reused, even after a reboot, is told apart.
Result<std::int64_t> ProcessStartMicros(pid_t pid);

}  // namespace varnel::runner
