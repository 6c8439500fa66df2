#include "internal/runner/proc_start.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "internal/base/file.h"

namespace varnel::runner {

Result<std::int64_t> ProcessStartMicros(pid_t pid) {
  std::string stat = TRY(ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096));
  // The command name in parentheses may hold spaces and parentheses, so the
  // fields are counted from the last ')': state is field 3, starttime 22.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Fail(Errorf("process {}: unreadable stat", pid));
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    if (++field == 22) {
      std::int64_t ticks = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), ticks);
      if (ec != std::errc() || p != word.data() + word.size()) break;
      long hz = ::sysconf(_SC_CLK_TCK);
      if (hz <= 0) hz = 100;
      return ticks * (1000000 / hz);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return Fail(Errorf("process {}: unreadable stat", pid));
}

}  // namespace varnel::runner
