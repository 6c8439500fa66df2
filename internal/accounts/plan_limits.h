// The runner's plan limits: the store picked once, the device's readers,
// and the handlers of limits_read, limits_reset and usage_source.
#pragma once

#include <functional>
#include <memory>

#include "internal/accounts/accounts.h"
#include "internal/agent/claude/plan_api.h"
#include "internal/base/log.h"
#include "internal/host/requests.h"
#include "internal/limits/limits.h"
#include "internal/logins/gate.h"

namespace varnel::runner {

// What the plan limits are made with, from the runner's completed options
// (the same names).
struct LimitsParts {
  std::string LimitsShare;
  bool ReadLimits = false;
  bool NoLimits = false;
  Duration LimitsEvery{0};  // below zero: off
  std::shared_ptr<const logins::Gate> Logins;
  std::shared_ptr<const agent::claude::PlanAPI> ClaudeAPI;
  EnvList Env;
  std::string Home;
  const Clock* Now = nullptr;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<Programs> ProgramRecord;
  std::shared_ptr<AccountBook> Book;
  std::function<std::vector<Account>(const Context&)> Accounts;
};

// The limits store of a runner: a folder store at LimitsShare, else (with
// limits on) at the default shared folder, else in memory; a folder that
// cannot be made falls back to memory with a warning.
std::shared_ptr<limits::Store> limitStore(const LimitsParts& o);

// Plan limits for a completed set of options; `emit` sends a "limits" frame.
std::shared_ptr<limits::Service> planLimits(const LimitsParts& o,
                                            std::function<void(const limits::Limits&)> emit);

// The plan limits module: "limits_read", "limits_reset" and
// "usage_source".
class PlanLimitRequests : public Module {
 public:
  PlanLimitRequests(std::shared_ptr<limits::Service> service, const Clock* clock)
      : service_(std::move(service)), clock_(clock) {}
  std::string_view name() const override { return "plan limits"; }
  Handlers handlers() override;

 private:
  std::shared_ptr<limits::Service> service_;
  const Clock* clock_;
};

// The module's handlers, for a caller without the module.
Handlers planLimitHandlers(std::shared_ptr<limits::Service> service, const Clock* clock);

}  // namespace varnel::runner
