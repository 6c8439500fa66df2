// The sign-in requests of a runner: the flow table over this runner's
// program record, login gate and catalog, with the drivers of its agents.
#pragma once

#include <memory>

#include "internal/accounts/accounts.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/host/requests.h"
#include "internal/link/provider.h"
#include "internal/logins/gate.h"
#include "internal/signin/flow.h"

namespace varnel::runner {

struct SigninParts {
  std::shared_ptr<AccountBook> book;
  std::shared_ptr<const logins::Gate> gate;
  const Clock* clock = &RealClock();
  std::shared_ptr<Logger> log;
  // The adapter that finds and probes the Antigravity program.
  std::shared_ptr<agent::antigravity::Runner> antigravity;
  // How long an API key login of Codex waits for its completion.
  Duration key_wait = seconds(40);
  // The folder of agents installed from the ACP registry; "" for the
  // default one.
  std::string tools;
  // How long a fresh ACP agent may take to open a session after a sign-in.
  Duration session_wait = seconds(60);
};

// The plan of a start: its methods, the method and the driver.
Result<signin::Plan> signinPlan(const SigninParts& parts, const signin::AuthStart& start);

// The sign-in module: "auth_start", "auth_state", "auth_input" and
// "auth_cancel", sharing one flow table.
class SigninRequests : public Module {
 public:
  explicit SigninRequests(SigninParts parts);
  std::string_view name() const override { return "sign-in"; }
  Handlers handlers() override;

 private:
  std::shared_ptr<signin::Table> table_;
};

// The module's handlers, for a caller without the module.
Handlers signinHandlers(SigninParts parts);

// "Claude subscription" for no plan, else "Claude Max Subscription" for max.
std::string ClaudePlanLabel(std::string_view plan);

// Codex's refusals of a device code sign-in as one sentence; other errors
// unchanged.
Error CodexError(const Error& err);

// The value of the last "HOME=" entry, or "".
std::string envHome(const EnvList& env);

// The gate's answer for a login place, as a sentence for the person.
Status gateCheck(const SigninParts& parts, const EnvList& env, const std::string& place);

// The sign-in of an agent that speaks the Agent Client Protocol: the
// methods come from the agent itself, and a fresh agent must open a
// session afterwards.
signin::Driver acpDriver(const SigninParts& parts, const link::ProviderEntry& row,
                         const std::string& provider, const std::string& account, const std::string& method);

// A short run of `program` limited to `limit` on `clock`, besides the short
// runs' own limit: past it the status is "it did not answer in time", with
// the output gathered so far.
ShortRun runQuick(const Context& ctx, const std::string& program, const EnvList& env, Duration limit,
                  const std::vector<std::string>& args, const Clock& clock = RealClock());

}  // namespace varnel::runner
