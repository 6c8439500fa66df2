// Generic ACP agents: a catalog entry of kind "acp" (built in, from the ACP
// registry, or configured on this machine) run through the ACP client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/acp/acp.h"
#include "internal/agent/contract.h"
#include "internal/base/env.h"
#include "internal/link/provider.h"

namespace varnel::agent::acpagent {

// "not installed"; Find wraps it with the sentence for the person.
extern const Error kErrNotInstalled;

// The program found for an agent.
struct Program {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Source;  // "login", "varnel" or "path"
};

class Runner : public agent::Runner, public agent::SteerRunner {
 public:
  link::ProviderEntry Entry;
  std::string Tools;  // the folder of registry installs; "" means the default
  // Tests shorten the ACP client's limits; the real ones when unset.
  const Clock* clock = nullptr;
  Duration CallLimit{};

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) override;
  RunnerAbilities abilities() override { return {.steer_runner = this}; }
  bool Steers() override { return false; }

  // The program for the agent: the login's, the active registry install, or
  // the catalog's command on PATH.
  Result<Program> Find(const std::string& login_program, const EnvList& env) const;
};

// A runner for the provider id when the catalog knows it as an ACP agent.
std::shared_ptr<Runner> New(const std::string& provider, const std::string& tools);

// The path of a runnable program: a name with "/" as it is, else the first
// runnable one in the environment's PATH.
std::optional<std::string> LookPath(const std::optional<EnvList>& env, const std::string& name);

// The agent's mode for a session mode, matched against what it offers.
Result<acp::ModeChoice> modeFor(const Mode& mode, const std::vector<std::string>& offered);

}  // namespace varnel::agent::acpagent
