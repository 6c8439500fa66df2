// The sign-in requests of a runner: the flow table over this runner's
// program record, login gate and catalog, with the drivers of its agents.
#pragma once

#include <memory>

#include "internal/agent/antigravity/antigravity.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/logins/gate.h"
#include "internal/runner/accounts.h"
#include "internal/runner/requests.h"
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
};

// The plan of a start: its methods, the method and the driver.
Result<signin::Plan> signinPlan(const SigninParts& parts, const signin::AuthStart& start);

// The handlers of "auth_start", "auth_state", "auth_input" and
// "auth_cancel", sharing one flow table.
Handlers signinHandlers(SigninParts parts);

// "Claude subscription" for no plan, else "Claude Max Subscription" for max.
std::string ClaudePlanLabel(std::string_view plan);

// Codex's refusals of a device code sign-in as one sentence; other errors
// unchanged.
Error CodexError(const Error& err);

// The value of the last "HOME=" entry, or "".
std::string envHome(const EnvList& env);

}  // namespace varnel::runner
