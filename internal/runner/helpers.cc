/*
 * Carries a thread id through a context and uses it to choose how a helper program is run.
 * WithHelperThread stores the id, helperProgram reads it back and lays that thread's runtime over
 * the account's program, and helperEnv turns the outcome into an environment. mask takes the same
 * Program, so one list of variables decides both what the run receives and what is blanked in its
 * text.
 */
#include "internal/runner/helpers.h"

#include <utility>

#include "internal/agent/launch.h"
#include "internal/base/file.h"

namespace varnel::runner {

namespace {
const ContextKey<std::string> kHelperThread;
}  // namespace

Context WithHelperThread(const Context& ctx, std::string thread_id) {
  return WithValue(ctx, kHelperThread, std::move(thread_id));
}

std::string HelperThread(const Context& ctx) {
  std::shared_ptr<const std::string> v = Value(ctx, kHelperThread);
  return v ? *v : "";
}

Program helperProgram(
    const Context& ctx, Programs* programs, const std::string& account,
    const std::function<std::optional<link::ProviderRuntime>(const std::string&)>& runtimeOf) {
  Program p = programs != nullptr ? programs->program("claude", account) : Program{.no_config_dir = true};
  if (!p.error.empty()) return p;
  std::string thread = HelperThread(ctx);
  if (thread.empty() || !runtimeOf) return p;
  std::optional<link::ProviderRuntime> rt = runtimeOf(thread);
  // A runtime of another provider or account changes nothing: the account's own program is
  // returned as it came.
  if (!rt || rt->provider != "claude" || rt->account != account) return p;
  if (!rt->binary.empty()) {
    // Cutting one character keeps the slash: "~/bin/x" becomes HomeDir() + "/bin/x".
    p.binary = rt->binary.starts_with("~/") ? HomeDir() + rt->binary.substr(1) : rt->binary;
  }
  p.args = rt->args;
  p.env = rt->env;
  return p;
}

EnvList helperEnv(const Program& program, const EnvList& base) {
  EnvList env = program.no_config_dir ? EnvWithout(base, {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) : base;
  env = agent::WithExtraEnv(env, program.env);
  if (!program.config_dir.empty())
    env = agent::WithExtraEnv(env, {{"CLAUDE_CONFIG_DIR", program.config_dir}});
  // The program's own variables win over anything set for its folder.
  return agent::WithExtraEnv(env, program.env);
}

std::string mask(const Program& program, std::string text) {
  static const std::string kBullets = "••••••";
  for (const auto& [name, value] : program.env) {
    if (value.size() <= 5) continue;
    // The search resumes behind the bullets, 18 bytes in UTF-8, so inserted text is not scanned
    // again.
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kBullets.size())) {
      text.replace(at, value.size(), kBullets);
    }
  }
  return text;
}

}  // namespace varnel::runner
