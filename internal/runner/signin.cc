/*
 * Answers the hub's sign-in requests by wiring one flow table to this runner's program records,
 * login gate and agent catalog. The table gets a check, which refuses unknown agents, extra
 * accounts and broken program records, and a plan, which settles the method and the driver of a
 * start. A driver then runs the flow: it asks for input, waits for it, and returns a label for the
 * login or an error. Only Gemini has a driver that does this; the other agents get one that fails
 * at once.
 */
#include "internal/runner/signin.h"

#include "internal/agent/gemini/gemini.h"
#include "internal/base/format.h"
#include "internal/link/provider.h"
#include "internal/runner/agent_runs.h"

namespace varnel::runner {
namespace {

using signin::AuthFail;
using signin::AuthStart;
using signin::Flow;
using signin::Plan;

// The gate's answer for a login place, as a sentence for the person.
Status gateCheck(const SigninParts& parts, const EnvList& env, const std::string& place) {
  // Only the gate's message is kept, rewrapped as an AuthFail like the other refusals here.
  Status st = logins::Check(parts.gate.get(), &env, place);
  if (!st) return Fail(AuthFail(st.error().message()));
  return OkStatus();
}

EnvList geminiEnv(const SigninParts& parts, const Program& p) {
  return agent::gemini::Env(baseEnv(p, parts.book->env()), p.config_dir);
}

// Gemini CLI reads its key from the environment the hub hands back, so the
// person's fields go to the hub, and the driver checks the program afresh.
signin::Driver geminiDriver(SigninParts parts) {
  // parts is captured by value, so the book and the gate stay alive as long as the driver does.
  return [parts](const Context& ctx, Flow& f) -> Result<std::string> {
    const EnvList env = geminiEnv(parts, parts.book->program("gemini", ""));
    // The gate is asked before the fields are shown: a refused login place ends the flow before
    // the person types a key.
    TRY(gateCheck(parts, env, envHome(env)));
    f.interact(signin::AuthInteraction{
        .kind = "credentials",
        .fields = {signin::AuthField{.name = "GEMINI_API_KEY", .label = "Gemini API key", .secret = true}}});
    // An input without fields is skipped and the wait goes on. The loop ends when fields arrive,
    // or when wait fails and TRY returns its error.
    for (;;) {
      signin::AuthInput in = TRY(f.wait(ctx));
      if (in.fields) break;
    }
    f.setPhase(signin::kVerifying);
    // The first env was built before the key existed, so the record is read again. Its HOME may
    // differ too, hence the second gate check.
    const EnvList fresh = geminiEnv(parts, parts.book->program("gemini", ""));
    TRY(gateCheck(parts, fresh, envHome(fresh)));
    if (!agent::gemini::SignedIn(fresh)) return Fail(AuthFail("Gemini did not get the key. Try again."));
    return std::string("Gemini API key");
  };
}

// The drivers still to come end their flows with this.
signin::Driver notYet() {
  return [](const Context&, Flow&) -> Result<std::string> {
    return Fail(Error("this agent cannot be signed in from the hub in this version"));
  };
}

}  // namespace

std::string envHome(const EnvList& env) {
  std::string home;
  // Later entries overwrite earlier ones: {"HOME=/a", "HOME=/b"} gives "/b", and a final bare
  // "HOME=" gives "".
  for (const std::string& e : env)
    if (e.starts_with("HOME=")) home = e.substr(5);
  return home;
}

Result<Plan> signinPlan(const SigninParts& parts, const AuthStart& start) {
  const std::optional<link::ProviderEntry> row = link::LookupProvider(start.provider);
  // An agent outside the catalog is named by its raw id in messages.
  const std::string name = row ? row->name : start.provider;
  auto noMethod = [&] {
    return Fail(AuthFail(fmt::format("{} has no sign-in method called {}.", name, Quote(start.method))));
  };
  std::vector<signin::AuthMethod> methods = signin::BuiltinMethods(start.provider);
  if (start.provider == "claude" || start.provider == "codex" || start.provider == "gemini" ||
      start.provider == "antigravity") {
    // An empty method takes the provider's default, and the default must pass the same lookup in
    // methods as a method the hub named.
    const std::string method = start.method.empty() ? signin::DefaultMethod(start.provider) : start.method;
    bool known = false;
    for (const signin::AuthMethod& m : methods) known = known || m.id == method;
    if (!known) return noMethod();
    // The driver depends on the provider alone; the method is only carried along in the plan.
    return Plan{std::move(methods), method, start.provider == "gemini" ? geminiDriver(parts) : notYet()};
  }
  // Other providers need a catalog row of the ACP kind. Their plan lists no methods and passes the
  // requested one on unchecked.
  if (!row || row->kind != link::kKindACP) return Fail(AuthFail("Varnel cannot sign this agent in."));
  return Plan{{}, start.method, notYet()};
}

Handlers signinHandlers(SigninParts parts) {
  signin::Setup s{
      .clock = parts.clock,
      .check = [parts](const AuthStart& st) -> Status {
        const std::optional<link::ProviderEntry> row = link::LookupProvider(st.provider);
        if (!row) return Fail(AuthFail("Varnel does not know this agent."));
        // An empty account means the agent's single login and passes for every known agent.
        if (!st.account.empty() && !row->multi_login)
          return Fail(AuthFail(fmt::format("{} has one login on a device.", row->name)));
        const Program p = parts.book->program(st.provider, st.account);
        if (!p.error.empty()) return Fail(AuthFail(p.error));
        return OkStatus();
      },
      .plan = [parts](const AuthStart& st) { return signinPlan(parts, st); },
      .verified = [book = parts.book](const std::string& provider) { book->verifiedSignIn(provider); },
      .log =
          [log = parts.log](const std::string& provider, const Error& err) {
            if (log) log->Info("runner: a sign-in failed", {{"provider", provider}, {"err", err}});
          },
  };
  // The four handlers share ownership of this one table, so an auth_input can reach the flow an
  // earlier auth_start opened.
  auto table = std::make_shared<signin::Table>(std::move(s));
  Handlers h;
  for (const char* kind : {"auth_start", "auth_state", "auth_input", "auth_cancel"}) {
    h[kind] = [table, kind = std::string(kind)](const Context& ctx, const Ask& a) {
      return table->handle(ctx, kind, a.req);
    };
  }
  return h;
}

}  // namespace varnel::runner
