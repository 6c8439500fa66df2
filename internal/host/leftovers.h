// Ending agent processes by their records: a pid counts as the same process
// only while the kernel reports the recorded start time for it, so a pid
// that was reused is never signalled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"

namespace varnel::runner {

struct AgentProc;

// A runner instance: "<pid>:<start>" with an optional third part, the boot.
struct Instance {
  pid_t pid = 0;
  std::int64_t start = 0;
  std::string boot;
};
std::optional<Instance> ParseInstance(const std::string& text);

// The pid runs now, not yet ended, with exactly the recorded start time;
// a record carrying a boot part never counts as alive.
bool AliveAt(pid_t pid, std::int64_t started, const std::string& boot);
// The instance reads and its process is alive at its start time.
bool RunnerAlive(const std::string& instance);

// One process or process group to end.
struct Ending {
  pid_t pid = 0;
  std::int64_t started = 0;
  bool group = false;         // signals go to the whole group
  bool while_leader = false;  // the waits stop once the leader is gone
};

// The ending of a record that still names its process: none for pid 0 or
// 1, or when the pid now runs with another start time.
std::optional<Ending> Verified(const AgentProc& rec, bool while_leader);

// SIGTERM to every ending; runs `after` (its time counts against the first
// wait); waits up to `first` for them to end, looking every 50 ms; then
// SIGKILL to those left every 50 ms for up to `second`.
void EndAll(const std::vector<Ending>& endings, const std::function<void()>& after, Duration first,
            Duration second, const Clock& clock);

}  // namespace varnel::runner
