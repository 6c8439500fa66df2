#include "internal/helperruns/helpers.h"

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
  if (!rt || rt->provider != "claude" || rt->account != account) return p;
  if (!rt->binary.empty()) {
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
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + kBullets.size())) {
      text.replace(at, value.size(), kBullets);
    }
  }
  return text;
}

void HelperPrograms::use(std::shared_ptr<Programs> programs, RuntimeOf runtimes) {
  MutexLock lock(mu_);
  programs_ = std::move(programs);
  runtimes_ = std::move(runtimes);
}

Result<HelperPrograms::Run> HelperPrograms::claude(const Context& ctx, const std::string& account,
                                                   const std::string& session_id) const {
  std::shared_ptr<Programs> programs;
  RuntimeOf runtimes;
  {
    MutexLock lock(mu_);
    programs = programs_;
    runtimes = runtimes_;
  }
  // Without a program record the environment's own login serves.
  Program p = programs ? helperProgram(ctx, programs.get(), account, runtimes) : Program{};
  if (programs && !session_id.empty())
    p = programs->resumeProgram(std::move(p), "claude", account, session_id);
  if (!p.error.empty()) return Failf("{}", p.error);
  Run run{.program = p,
          .binary = p.binary,
          .config_dir = p.config_dir,
          .env = p.no_config_dir ? EnvWithout(env_, {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) : env_,
          .extra = p.env};
  return run;
}

Error HelperPrograms::Run::masked(const Error& err) const {
  std::string text = mask(program, err.message());
  return text == err.message() ? err : Error(std::move(text));
}

Result<tools::SmallResult> runSmall(const SmallRunParts& parts, const Context& ctx,
                                    const tools::SmallAsk& ask, const RuntimeOf& runtimes) {
  auto none = [](const std::string&) { return std::optional<link::ProviderRuntime>(); };
  Program prog = runtimes ? helperProgram(ctx, parts.programs.get(), ask.account, runtimes)
                          : helperProgram(ctx, parts.programs.get(), ask.account, none);
  if (!prog.error.empty()) return Failf("{}", prog.error);
  tools::SmallProgram program{.binary = prog.binary.empty() ? "claude" : prog.binary,
                              .env = helperEnv(prog, parts.env.empty() ? Environ() : parts.env),
                              .machine = parts.machine,
                              .mask = [prog](std::string text) { return mask(prog, std::move(text)); },
                              .log = parts.log,
                              .clock = parts.clock};
  return tools::RunSmall(ctx, program, ask);
}

}  // namespace varnel::runner
