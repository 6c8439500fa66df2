// Every run of an agent program starts from one Program record (which
// program, which login folder, which extra arguments and environment); the
// short runs made to learn about a program (its version, whether it is
// signed in) share one runner with a 15 s limit, one version parser and a
// version cache per account listing; and where a program lives tells the
// command line that would update it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/claude/login.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/host/programs.h"

namespace varnel::runner {

// The environment a program's run starts from: with `no_config_dir` the
// inherited login folders are dropped, then the program's own variables
// are applied over the list. The adapter's environment step adds the
// login folder after this.
EnvList baseEnv(const Program& p, EnvList env);
// The program to run: its binary, or `name` when it names none.
std::string binaryOf(const Program& p, const std::string& name);

// The limit of every short run.
inline constexpr Duration kShortRun = seconds(15);

struct ShortRun {
  std::string out;
  std::string err;
  Status status;  // a start failure, a non-zero exit or the limit
};
// Runs the program with exactly `env` (this process's when absent) for at
// most `limit` inside ctx, gathering both outputs.
ShortRun run(const Context& ctx, const std::string& program, const std::optional<EnvList>& env,
             const std::vector<std::string>& args, Duration limit = kShortRun);
// The same as Claude Code's status read takes it.
agent::claude::RunFunc runOut(Duration limit = kShortRun);

// The first word that starts with a digit (a leading "v" dropped), else
// the whole text trimmed.
std::string version(std::string_view text);
// The version `--version` prints; "" on any failure.
std::string versionOf(const Context& ctx, const std::string& path, const EnvList& env,
                      Duration limit = kShortRun);

// The command line that would update the provider's program at `path`;
// none when the provider has no package or no rule fits.
std::vector<std::string> updateCommand(const std::string& provider, const std::string& path);

// The versions of one account listing, by program path: each path is
// asked once however many logins share it, also when they ask at once.
class VersionCache {
 public:
  explicit VersionCache(Duration limit = kShortRun) : limit_(limit) {}
  // The version and the update command of the provider's program at `path`.
  std::pair<std::string, std::vector<std::string>> of(const Context& ctx, const std::string& provider,
                                                      const std::string& path, const EnvList& env)
      VARNEL_EXCLUDES(mu_);

 private:
  // One path's version: the first asker reads it, later ones wait for it.
  struct slot {
    Latch read;
    std::string version;  // set before `read` closes
  };
  const Duration limit_;
  Mutex mu_;  // never held while a program runs
  std::map<std::string, std::shared_ptr<slot>> versions_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::runner
