/*
 * Checks whether recorded processes still run and ends those that do. Verified turns a record into
 * an Ending, and EndAll signals a list of them, polling between signals. Pid and start time are
 * compared together, because the system may give a pid to another process later. Nothing is kept
 * between calls.
 */
#include "internal/host/leftovers.h"

#include <signal.h>

#include <charconv>

#include "internal/base/context.h"
#include "internal/host/proc_start.h"
#include "internal/host/state_file.h"

namespace varnel::runner {

namespace {

constexpr Duration kLook = milliseconds(50);

template <typename T>
bool readDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requires the whole text to be used, so "12x" fails, as does a number too large for the type.
  return ec == std::errc() && p == s.data() + s.size();
}

void signal(const Ending& e, int sig) {
  // A failed signal is of no consequence: the waits decide what is left.
  (void)::kill(e.group ? -e.pid : e.pid, sig);
}

bool left(const Ending& e) {
  // Another start time means the pid was reused, so the recorded process is gone. A failed read
  // decides nothing yet: a group can outlive its leader.
  if (Result<ProcessStat> st = ReadProcessStat(e.pid); st && st->start != e.started) return false;
  if (!e.group || e.while_leader) return AliveAt(e.pid, e.started, "");
  return ::kill(-e.pid, 0) == 0;
}

bool anyLeft(const std::vector<Ending>& endings) {
  for (const Ending& e : endings) {
    if (left(e)) return true;
  }
  return false;
}

}  // namespace

std::optional<Instance> ParseInstance(const std::string& text) {
  size_t first = text.find(':');
  if (first == std::string::npos) return std::nullopt;
  size_t second = text.find(':', first + 1);
  Instance in;
  std::string_view pid(text.data(), first);
  std::string_view start = std::string_view(text).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (!readDecimal(pid, in.pid) || !readDecimal(start, in.start)) return std::nullopt;
  if (second != std::string::npos) in.boot = text.substr(second + 1);
  return in;
}

bool AliveAt(pid_t pid, std::int64_t started, const std::string& boot) {
  if (!boot.empty()) return false;
  Result<ProcessStat> st = ReadProcessStat(pid);
  // A zombie still has its start time but has already ended, hence the state check.
  return st && st->state != 'Z' && st->start == started;
}

bool RunnerAlive(const std::string& instance) {
  std::optional<Instance> in = ParseInstance(instance);
  return in && AliveAt(in->pid, in->start, in->boot);
}

std::optional<Ending> Verified(const AgentProc& rec, bool while_leader) {
  if (rec.pid < 2 || !AliveAt(rec.pid, rec.started, rec.boot)) return std::nullopt;
  Result<ProcessStat> st = ReadProcessStat(rec.pid);
  bool leads = st && st->group == rec.pid;
  // A negative pid signals the group with that id, so group signalling is kept only when the
  // process leads its own group.
  return Ending{rec.pid, rec.started, rec.group && leads, while_leader};
}

void EndAll(const std::vector<Ending>& endings, const std::function<void()>& after, Duration first,
            Duration second, const Clock& clock) {
  for (const Ending& e : endings) signal(e, SIGTERM);
  MonoTime t0 = clock.Now();
  // With a first wait of 5 s, an action taking 3 s leaves 2 s of waiting.
  if (after) after();
  while (anyLeft(endings) && clock.Since(t0) < first) (void)clock.Sleep(Context::Background(), kLook);
  MonoTime deadline = clock.Now() + second;
  while (clock.Now() < deadline) {
    bool any = false;
    for (const Ending& e : endings) {
      // Checked again before each SIGKILL, so an ending that finished meanwhile is skipped.
      if (!left(e)) continue;
      any = true;
      signal(e, SIGKILL);
    }
    if (!any) break;
    (void)clock.Sleep(Context::Background(), kLook);
  }
}

}  // namespace varnel::runner
