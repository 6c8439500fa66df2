#include "internal/host/proc_start.h"

#include <unistd.h>

#ifdef __APPLE__
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/file.h"

namespace varnel::runner {

#ifdef __APPLE__

// The kernel's process table through sysctl: the start time to the
// microsecond, the state and the group.
Result<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("process {}: no such process", pid));
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info {};
  size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0)
    return Fail(Errorf("process {}: {}", pid, std::strerror(errno)));
  if (size == 0) return Fail(Errorf("process {}: no such process", pid));
  ProcessStat out;
  const struct timeval& at = info.kp_proc.p_starttime;
  out.start = static_cast<std::int64_t>(at.tv_sec) * 1000000 + at.tv_usec;
  out.state = info.kp_proc.p_stat == SZOMB ? 'Z' : 'S';
  out.group = info.kp_eproc.e_pgid;
  return out;
}

#else

namespace {

bool readNumber(std::string_view word, std::int64_t& out) {
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && p == word.data() + word.size();
}

// When the system booted, in microseconds since the Unix epoch ("btime" of
// /proc/stat); read once, it does not change while the system runs.
std::int64_t bootMicros() {
  static const std::int64_t boot = [] {
    Result<std::string> stat = ReadFile("/proc/stat", 1 << 20);
    if (!stat) return std::int64_t{0};
    std::string_view rest(*stat);
    for (size_t at = rest.find("btime "); at != std::string_view::npos; at = rest.find("btime ", at + 1)) {
      if (at != 0 && rest[at - 1] != '\n') continue;
      std::string_view line = rest.substr(at + 6);
      line = line.substr(0, line.find('\n'));
      std::int64_t secs = 0;
      if (readNumber(line, secs)) return secs * 1000000;
    }
    return std::int64_t{0};
  }();
  return boot;
}

}  // namespace

Result<ProcessStat> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("process {}: no such process", pid));
  std::string stat = TRY(ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096));
  // The command name in parentheses may hold spaces and parentheses, so the
  // fields are counted from the last ')': state is field 3, the process
  // group 5, starttime 22.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Fail(Errorf("process {}: unreadable stat", pid));
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  ProcessStat out;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    ++field;
    std::int64_t n = 0;
    if (field == 3) {
      if (word.size() != 1) break;
      out.state = word.front();
    } else if (field == 5) {
      if (!readNumber(word, n)) break;
      out.group = static_cast<pid_t>(n);
    } else if (field == 22) {
      if (!readNumber(word, n)) break;
      long hz = ::sysconf(_SC_CLK_TCK);
      if (hz <= 0) hz = 100;
      out.start = bootMicros() + n * (1000000 / hz);
      return out;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return Fail(Errorf("process {}: unreadable stat", pid));
}

#endif

Result<std::int64_t> ProcessStartMicros(pid_t pid) {
  ProcessStat st = TRY(ReadProcessStat(pid));
  return st.start;
}

}  // namespace varnel::runner
