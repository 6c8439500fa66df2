#include "desktop/internal/shellenv/shellenv.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/process.h"

namespace varnel::desktop::shellenv {

namespace {

// Names of the shell's own session, never taken from it.
constexpr std::array<std::string_view, 9> kNeverTaken = {
    "PWD", "OLDPWD", "SHLVL", "_", "TERM", "TERM_PROGRAM", "TERM_SESSION_ID", "PS1", kReadingEnv,
};

constexpr std::array<std::string_view, 8> kKnownPlaces = {
    "~/.local/bin",      "~/.claude/local", "/opt/homebrew/bin", "/usr/local/bin",
    "~/.npm-global/bin", "~/.bun/bin",      "~/.volta/bin",      "~/.cargo/bin",
};

constexpr const char* kCommand = "printf '__VARNEL_ENV__\\0'; env -0";
// An environment is a few kilobytes; this bounds a shell that never stops.
constexpr size_t kOutputLimit = 4 << 20;
// After the shell ended, how long its descendants may still hold the pipe.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);

std::string currentPath() {
  const char* p = ::getenv("PATH");
  return p ? p : "";
}

}  // namespace

std::optional<Table> Read(const Context& ctx, const ReadOptions& opts) {
  std::string shell = opts.shell;
  if (shell.empty()) {
    const char* s = ::getenv("SHELL");
    shell = (s && *s) ? s : "/bin/sh";
  }
  ScopedContext bounded(WithTimeout(ctx, opts.limit, opts.clock ? *opts.clock : RealClock()));

  ProcessOptions po;
  po.argv = {shell, "-l", "-i", "-c", kCommand};
  po.env = EnvWith(Environ(), {std::string(kReadingEnv) + "=1"});
  // A session of its own: an interactive shell must not reach for the
  // terminal the core may have, and the kill at the limit takes every
  // process the start-up files started.
  po.group = ProcessGroup::kNewSession;
  po.pipe_stdout = true;
  po.error_tail = 4096;
  auto started = Process::Start(bounded, std::move(po));
  if (!started) return std::nullopt;
  Process& p = **started;
  // Everything it printed until the pipe closed, or a little after the
  // shell ended (a descendant may hold the pipe). Ending the context kills
  // the shell's session, which closes the pipe.
  std::string out = Communicate(p, {}, kOutputLimit, kDrainAfterExit);
  // A shell that closed its output but runs on is killed at the limit.
  Result<ExitStatus> status = p.Wait();
  bool failed = !status || !status->Ok();
  if (failed && out.empty()) return std::nullopt;
  return Parse(out);
}

std::optional<Table> Parse(std::string_view output) {
  size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMarker.size());
  Table table;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    bool never = false;
    for (std::string_view n : kNeverTaken) never = never || n == name;
    if (never) continue;
    table.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return table;
}

void Apply(const std::optional<Table>& table) {
  if (!table) return;
  for (const auto& [name, value] : *table) {
    if (name == "PATH") continue;
    if (::getenv(name.c_str()) == nullptr) ::setenv(name.c_str(), value.c_str(), 1);
  }
  auto path = table->find("PATH");
  if (path != table->end() && !path->second.empty()) {
    ::setenv("PATH", mergePath(path->second, currentPath()).c_str(), 1);
  }
}

void AddKnownPlaces(const std::string& home) {
  std::string kept;
  for (std::string_view place : kKnownPlaces) {
    std::string dir;
    if (place.starts_with("~/")) {
      if (home.empty()) continue;
      dir = home + "/" + std::string(place.substr(2));
    } else {
      dir = std::string(place);
    }
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!kept.empty()) kept += ':';
    kept += dir;
  }
  if (kept.empty()) return;
  ::setenv("PATH", mergePath(currentPath(), kept).c_str(), 1);
}

std::string mergePath(std::string_view first, std::string_view second) {
  std::string joined = std::string(first) + ":" + std::string(second);
  std::string out;
  std::set<std::string_view> seen;
  std::string_view rest = joined;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && seen.insert(entry).second) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return out;
}

}  // namespace varnel::desktop::shellenv
