// Claude logins on this computer: where a login's configuration folder,
// account file and keychain item live, its plan usage as a short-lived
// Claude Code reports it, its e-mail address and whether it is signed in.
// Every read of the device's own logins asks the logins gate first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace varnel::logins {
class Gate;
}

namespace varnel::agent::claude {

// Where one Claude login lives. The methods are pure: no file is read.
struct Login {
  std::string ConfigDir;  // the chosen configuration folder; "" for the default
  EnvList Env;            // the environment the login's Claude Code runs with
  std::string Home;       // HOME of that environment

  // The value of the last entry of `name`, when there is one.
  std::optional<std::string> env(std::string_view name) const;
  // The configuration folder and whether it is a chosen one.
  std::pair<std::string, bool> configDir() const;
  std::string Dir() const { return configDir().first; }
  // The folder the logins gate checks; "" when the login has none.
  std::string Place() const;
  std::string KeychainService() const;
  std::string keychainAccount() const;
  // The account file, .claude.json.
  std::string accountConfig() const;
};

// A login of the environment (this process's when none) and folder.
Login LoginOf(const std::optional<EnvList>& env, const std::string& config_dir);

// The service name of the credentials item stored for a secure-storage
// folder; `chosen` false gives the plain name.
std::string keychainServiceOf(std::string_view folder, bool chosen);

// One reading of a login's plan.
struct Plan {
  std::vector<UsageLimit> Limits;
  std::optional<PlanExtras> Extras;
  std::string Email;
};

// "This login reported no plan limits: it is signed out, or signed in with
// an API key."
extern const Error kErrNoPlanLimits;

inline constexpr Duration kPlanLimit = seconds(25);

// Asks a short-lived Claude Code (`program`, "claude" when empty) for the
// plan usage of the login of `config_dir`. `clock` times the 25 s limit.
Result<Plan> ReadPlan(const Context& ctx, const logins::Gate* gate, const std::string& program,
                      const std::string& config_dir, const std::optional<EnvList>& env,
                      const Clock& clock = RealClock());
// The sentence for people of an error of ReadPlan; "" for none.
std::string PlanError(const Error* err);

// The environment of a plan reading.
EnvList planEnv(const std::optional<EnvList>& env, const std::string& config_dir);

// What a run gave: its standard output, and how it failed (a start
// failure or a non-zero exit); the output counts even when it failed.
struct RunOut {
  std::string out;
  Status status;
};
// Runs a program with an environment and arguments.
using RunFunc = std::function<RunOut(const Context&, const std::string& program, const EnvList& env,
                                     const std::vector<std::string>& args)>;

struct SignIn {
  bool signed_in = false;
  std::string subscription;
};
// Whether Claude Code says it is signed in; only the gate's refusal is an
// error.
Result<SignIn> AuthStatus(const Context& ctx, const logins::Gate* gate, const std::string& program,
                          const std::optional<EnvList>& env, const RunFunc& run);

// The login's e-mail address in lower case, or "".
std::string EmailOf(const Login& login);

}  // namespace varnel::agent::claude
