// Helper runs: short one-off runs of Claude Code for a thread (naming, side
// chats, commit messages) use the same program, login and provider runtime
// as the thread they serve, and never show the runtime's secret values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/host/programs.h"
#include "internal/link/provider_runtime.h"
#include "internal/tools/small_run.h"

namespace varnel::runner {

// Marks the context of a helper run as serving `thread_id`.
Context WithHelperThread(const Context& ctx, std::string thread_id);
// The thread a helper run serves, or "".
std::string HelperThread(const Context& ctx);

// The Claude Code program for `account`, with the marked thread's runtime
// applied when it is one of "claude" for exactly that account. `runtimeOf`
// gives a thread's kept runtime.
Program helperProgram(
    const Context& ctx, Programs* programs, const std::string& account,
    const std::function<std::optional<link::ProviderRuntime>(const std::string&)>& runtimeOf);

// The environment of a helper run: `base` without the login variables when
// no configuration folder applies, with the program's own variables last.
EnvList helperEnv(const Program& program, const EnvList& base);

// `text` with each of the program's variable values longer than 5 bytes
// replaced by six bullets.
std::string mask(const Program& program, std::string text);

using RuntimeOf = std::function<std::optional<link::ProviderRuntime>(const std::string& thread_id)>;

// Where the runner's own small Claude Code runs (naming, commit messages,
// side questions) find the login they run on: the account's program, its
// configuration folder and its extra variables, with the serving thread's
// runtime, as the thread itself runs. The program record and the threads'
// runtimes are handed over once the runner has made them, before any run.
class HelperPrograms {
 public:
  explicit HelperPrograms(EnvList env) : env_(std::move(env)) {}

  void use(std::shared_ptr<Programs> programs, RuntimeOf runtimes) VARNEL_EXCLUDES(mu_);

  struct Run {
    Program program;         // as resolved, for masking its values
    std::string binary;      // "" for "claude"
    std::string config_dir;  // "" for the login the environment names
    EnvList env;             // the base environment, before the login's folder
    std::map<std::string, std::string> extra;
    // `err` with the program's values hidden.
    Error masked(const Error& err) const;
  };
  // The run for `account` of the thread the context marks. With a session
  // id and no account, the login that holds that conversation.
  Result<Run> claude(const Context& ctx, const std::string& account, const std::string& session_id = "") const
      VARNEL_EXCLUDES(mu_);

 private:
  const EnvList env_;  // constant after construction
  mutable Mutex mu_;
  std::shared_ptr<Programs> programs_ VARNEL_GUARDED_BY(mu_);
  RuntimeOf runtimes_ VARNEL_GUARDED_BY(mu_);
};

// What a small run of Claude Code needs beside its ask: the program
// record, the base environment, the machine's name for people, the logger
// and the clock.
struct SmallRunParts {
  std::shared_ptr<Programs> programs;
  EnvList env;
  std::string machine;
  Logger* log = nullptr;
  const Clock* clock = nullptr;
};

// Runs Claude Code once on "haiku" with no tools, settings or MCP servers,
// in a private folder removed afterwards, the prompt on standard input, on
// the Claude program for small runs of `ask.account` (with the kept runtime
// of the thread the context serves, from `runtimes`, when it applies). An
// empty effort sends none; a cap of 0 or below sets none.
Result<tools::SmallResult> runSmall(const SmallRunParts& parts, const Context& ctx,
                                    const tools::SmallAsk& ask, const RuntimeOf& runtimes = {});

}  // namespace varnel::runner
