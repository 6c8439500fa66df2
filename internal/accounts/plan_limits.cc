/*
 * Turns the runner's options into one plan limits service and wraps that service in request
 * handlers. The options become callbacks that capture shared pointers by value, so they still work
 * once the LimitsParts is gone. The clock is different: it is passed on as a raw pointer and must
 * outlive the service and the handlers. Limits and resets go through the service, while a usage
 * source request needs only the clock.
 */
#include "internal/accounts/plan_limits.h"
#include "internal/agent/codex/codex.h"

#include <cstdlib>

#include "internal/accounts/accounts.h"
#include "internal/limits/device.h"
#include "internal/limits/usage_source.h"

namespace varnel::runner {

std::shared_ptr<limits::Store> limitStore(const LimitsParts& o) {
  std::string dir = o.LimitsShare;
  // A folder named in LimitsShare wins even with ReadLimits false or NoLimits true. The default is
  // looked up just for an empty LimitsShare, ReadLimits true and NoLimits false; in other cases an
  // empty name leads to the memory store.
  if (dir.empty() && o.ReadLimits && !o.NoLimits) {
    dir = limits::DefaultLimitsShare([](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      // Building a std::string from a null pointer is undefined, so an unset variable becomes
      // nullopt. A variable set to nothing stays an empty string, and the lookup can tell the two
      // apart.
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    });
  }
  if (dir.empty()) return std::make_shared<limits::MemStore>();
  Result<std::shared_ptr<limits::FileStore>> store = limits::FileStore::Open(dir, o.Now, o.Log);
  if (!store) {
    o.Log->Warn("runner: the limits folder could not be made; readings are not shared",
                {{"dir", dir}, {"err", store.error().message()}});
    return std::make_shared<limits::MemStore>();
  }
  return *store;
}

std::shared_ptr<limits::Service> planLimits(const LimitsParts& o,
                                            std::function<void(const limits::Limits&)> emit) {
  limits::DeviceOptions d{
      .program = {},
      .claude_accounts = {},
      .gate = o.Logins,
      .claude_api = o.ClaudeAPI,
      .env = o.Env,
      .home = o.Home,
      .clock = o.Now,
      .codex_plan = [gate = o.Logins](const Context& ctx, const limits::Login& login,
                                      const EnvList& env) -> Result<limits::PlanRead> {
        agent::codex::PlanRead read =
            agent::codex::ReadPlan(ctx, gate.get(), login.executable, login.config_dir, env);
        // Checked before the moves below, so a failed read gives an error and never a half-filled
        // PlanRead.
        if (read.err) return Fail(Error(agent::codex::PlanError(read.err)));
        return limits::PlanRead{.limits = std::move(read.limits),
                                .extras = std::move(read.extras),
                                .email = std::move(read.email)};
      },
      .codex_reset = [gate = o.Logins](const Context& ctx, const limits::Login& login, const EnvList& env,
                                       const std::string& key) -> Result<std::string> {
        Result<std::string> spent =
            agent::codex::Reset(ctx, gate.get(), login.executable, login.config_dir, env, key);
        if (!spent) return Fail(Error(agent::codex::PlanError(spent.error())));
        return spent;
      },
  };
  // Without a ProgramRecord the callback stays empty, as it was initialised above.
  if (o.ProgramRecord) {
    d.program = [programs = o.ProgramRecord](const std::string& provider, const std::string& account) {
      Program p = programs->program(provider, account);
      return limits::ProgramOf{.binary = p.binary, .config_dir = p.config_dir, .error = p.error};
    };
  }
  if (o.Book) {
    // The logins found in the home folder, without running any program:
    // listing the accounts would ask each login's program for its version
    // and its sign-in on every pass.
    d.claude_accounts = [book = o.Book, home = o.Home](const Context&) {
      std::vector<std::string> ids;
      for (const Account& a : book->accountsFound(home)) ids.push_back(a.id);
      return ids;
    };
  } else if (o.Accounts) {
    d.claude_accounts = [accounts = o.Accounts](const Context& ctx) {
      std::vector<std::string> ids;
      for (const Account& a : accounts(ctx)) {
        // Accounts may list logins of several providers, but these ids feed claude_accounts, so
        // the others are dropped.
        if (a.provider == "claude") ids.push_back(a.id);
      }
      return ids;
    };
  }
  return std::make_shared<limits::Service>(limits::ServiceOptions{
      .store = limitStore(o),
      .readers = limits::DeviceReaders(std::move(d)),
      .clock = o.Now,
      .random = {},
      .every = o.LimitsEvery,
      .no_limits = o.NoLimits,
      .emit = std::move(emit),
  });
}

Handlers PlanLimitRequests::handlers() {
  Handlers h;
  // The handlers capture copies of the members instead of `this`, so the map stays usable after
  // the module is destroyed. planLimitHandlers depends on that: its module is a temporary.
  h["limits_read"] = [service = service_](const Context& ctx, const Ask& ask) {
    return service->Read(ctx, ask.req);
  };
  h["limits_reset"] = [service = service_](const Context& ctx, const Ask& ask) {
    return service->Reset(ctx, ask.req);
  };
  h["usage_source"] = [clock = clock_](const Context& ctx, const Ask& ask) {
    return limits::UsageSourceRequest(ctx, limits::UsageSourceOptions{.client = nullptr, .clock = clock},
                                      ask.req);
  };
  return h;
}

Handlers planLimitHandlers(std::shared_ptr<limits::Service> service, const Clock* clock) {
  return PlanLimitRequests(std::move(service), clock).handlers();
}

}  // namespace varnel::runner
