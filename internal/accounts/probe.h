// The agent probe: which agent programs this machine has, their versions,
// the commands that would update them and whether they are signed in. The
// answer is the hello's agent list, in the order claude, codex, gemini,
// antigravity, then the ACP agents.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/agent_runs.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/host/programs.h"
#include "internal/host/wire.h"
#include "internal/link/provider.h"
#include "internal/logins/gate.h"

namespace varnel::runner {

// An active copy of an agent installed from the ACP registry.
struct RegistryCopy {
  std::string version;
  std::string command;  // an absolute path
};

// What the probe asks of the adapters and the registry installer. Unset:
// Antigravity answers as not installed, and the registry parts read the
// tools folder (the default one when empty).
struct ProbeParts {
  // Antigravity's own probe: the configured binary and the environment.
  std::function<Agent(const Context&, const std::string& binary, const EnvList& env)> antigravity;
  // The registry ids with an active copy in the tools folder.
  std::function<std::vector<std::string>(const std::string& tools)> installed_ids;
  // The active copy of a registry id.
  std::function<std::optional<RegistryCopy>(const std::string& tools, const std::string& id)> active;
  // The limit of each version and status run.
  Duration limit = kShortRun;
};

std::vector<Agent> Probe(const Context& ctx, const logins::Gate* gate,
                         const std::map<std::string, Program>& programs, const EnvList& env,
                         const std::string& tools, const ProbeParts& parts);

// One ACP agent of a catalog row.
Agent probeACP(const Context& ctx, const Program& program, const EnvList& env, const link::ProviderEntry& row,
               const std::string& tools, const ProbeParts& parts);

}  // namespace varnel::runner
