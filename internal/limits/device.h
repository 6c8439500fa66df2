// The readers of this device's own logins: Claude Code through its
// adapter and plan web API, Codex through the reader it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/claude/plan_api.h"
#include "internal/base/env.h"
#include "internal/limits/limits.h"

namespace varnel::logins {
class Gate;
}

namespace varnel::limits {

// A provider's program as the program record resolves it.
struct ProgramOf {
  std::string binary;
  std::string config_dir;
  std::string error;  // for people; "" when it can be used
};

struct DeviceOptions {
  // The program of provider and account; unset: the provider's own program
  // on its default login.
  std::function<ProgramOf(const std::string& provider, const std::string& account)> program;
  // The Claude accounts found in the home folder; unset: the default login.
  std::function<std::vector<std::string>(const Context&)> claude_accounts;
  std::shared_ptr<const logins::Gate> gate;
  std::shared_ptr<const agent::claude::PlanAPI> claude_api;
  EnvList env;  // the agents' environment
  std::string home;
  const Clock* clock = nullptr;
  // Codex's plan reads and resets; unset: Codex logins are not read.
  std::function<Result<PlanRead>(const Context&, const Login&, const EnvList&)> codex_plan;
  std::function<Result<std::string>(const Context&, const Login&, const EnvList&, const std::string& key)>
      codex_reset;
};

std::shared_ptr<Readers> DeviceReaders(DeviceOptions options);

// The executable `name` as the search path of env finds it; "" when none.
std::string FindProgram(const std::string& name, const EnvList& env);

}  // namespace varnel::limits
