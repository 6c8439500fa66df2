// Agents that speak the Agent Client Protocol announce their own sign-in
// methods when a client connects. A method of type "env_var" is a set of
// variables the person types into fields that the hub saves and hands back
// in the provider's environment; a "terminal" method is the agent's own
// login command, run on a terminal the person drives through the hub; any
// other method the agent carries out itself on "authenticate", mostly
// through a link it prints or opens. Whatever the method, the sign-in counts
// only once a fresh agent opens a session.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "internal/accounts/signin.h"
#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/base/scope.h"
#include "internal/host/reasons.h"
#include "internal/signin/proc.h"
#include "internal/signin/rpc.h"
#include "internal/signin/terminal.h"

namespace varnel::runner {
namespace {

using signin::AuthFail;
using signin::Flow;

struct AcpVar {
  std::string name;
  std::string label;
  std::optional<bool> secret;  // none (also null): secret
  bool optional = false;
};
VARNEL_RECORD(AcpVar, FIELD(name), FIELD(label), FIELD(secret), FIELD(optional));

// One element of `authMethods` in the agent's answer to "initialize".
struct AcpAuthMethod {
  std::string id;
  std::string name;
  std::string description;
  std::string type;
  std::vector<AcpVar> vars;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  std::string kind() const {
    if (type == "env_var") return "credentials";
    if (type == "terminal") return "terminal";
    return "browser";
  }
};
VARNEL_RECORD(AcpAuthMethod, FIELD(id), FIELD(name), FIELD(description), FIELD(type), FIELD(vars),
              FIELD(args), FIELD(env));

struct AcpInitResult {
  std::vector<AcpAuthMethod> authMethods;
};
VARNEL_RECORD(AcpInitResult, FIELD(authMethods));

// The agent's command as the adapter finds it for this login.
struct AcpCommand {
  std::string exe;
  std::vector<std::string> args;
  EnvList env;

  std::vector<std::string> argv(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> out = {exe};
    out.insert(out.end(), args.begin(), args.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

const std::string kNoSession = "The agent could not start a session after sign-in.";

// The program the generic adapter finds: the login's own, the active
// registry copy, or the catalog's command on PATH.
Result<AcpCommand> acpProgram(const SigninParts& parts, const Program& p, const link::ProviderEntry& row) {
  const EnvList base = baseEnv(p, parts.book->env());
  agent::acpagent::Runner finder;
  finder.Entry = row;
  finder.Tools = parts.tools;
  Result<agent::acpagent::Program> found = finder.Find(p.binary, base);
  if (!found) {
    std::string text = found.error().message();
    const std::string lead = std::string(agent::acpagent::kErrNotInstalled.message()) + ": ";
    if (text.starts_with(lead)) text.erase(0, lead.size());
    return Fail(AuthFail(text));
  }
  AcpCommand cmd{.exe = found->Command, .args = found->Args};
  cmd.args.insert(cmd.args.end(), p.args.begin(), p.args.end());
  std::map<std::string, std::string> extra = found->Env;
  for (const auto& [name, value] : p.env) extra[name] = value;
  cmd.env = agent::WithExtraEnv(base, extra);
  return cmd;
}

struct AcpAgent {
  std::unique_ptr<signin::Rpc> rpc;
  std::vector<AcpAuthMethod> methods;
};

// Starts the agent and asks it for its sign-in methods.
Result<AcpAgent> acpInit(const Context& ctx, const AcpCommand& cmd, const std::vector<std::string>& extra_env,
                         signin::LineFunc on_err) {
  EnvList env = cmd.env;
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  Result<std::unique_ptr<signin::Rpc>> started = signin::Rpc::Start(
      ctx,
      signin::ProcOptions{
          .argv = cmd.argv(), .env = env, .dir = envHome(cmd.env), .on_err = std::move(on_err)},
      true);
  if (!started) return Fail(AuthFail("The agent could not be started: " + started.error().message()));
  AcpAgent agent{.rpc = std::move(*started)};
  // The process goes with the client when the call fails.
  const std::string result = TRY(agent.rpc->call(
      ctx, "initialize",
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
      R"("terminal":false,"auth":{"terminal":true}},"clientInfo":{"name":"varnel","title":"Varnel","version":"1"}})"));
  if (Result<AcpInitResult> read = DecodeJson<AcpInitResult>(result))
    agent.methods = std::move(read->authMethods);
  return agent;
}

// A fresh agent must open a session within the limit. The flow's own end
// passes through, so that it still reads as cancelled or too long.
Status acpVerify(const Context& ctx, const SigninParts& parts, const AcpCommand& cmd) {
  auto failed = [&ctx]() -> Status {
    TRY(ctx.Err());
    return Fail(AuthFail(kNoSession));
  };
  Result<AcpAgent> agent = acpInit(ctx, cmd, {}, nullptr);
  if (!agent) return failed();
  const std::string folder = TRY(MakePrivateTempDir("varnel-signin-check-"));
  ScopeGuard remove([&] {
    agent->rpc.reset();  // the agent ends before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // a folder left in the temporary folder harms no one
  });
  ScopedContext limit(WithTimeout(ctx, parts.session_wait, *parts.clock));
  const std::string params =
      boost::json::serialize(boost::json::object{{"cwd", folder}, {"mcpServers", boost::json::array{}}});
  if (!agent->rpc->call(limit, "session/new", params)) return failed();
  return OkStatus();
}

// The fields of an "env_var" method: the variables that are not optional.
std::vector<signin::AuthField> fieldsOf(const AcpAuthMethod& m) {
  std::vector<signin::AuthField> fields;
  for (const AcpVar& v : m.vars) {
    if (v.optional) continue;
    fields.push_back(signin::AuthField{
        .name = v.name, .label = v.label.empty() ? v.name : v.label, .secret = v.secret.value_or(true)});
  }
  return fields;
}

// "authenticate": the agent signs in by itself, and a link it shows on its
// standard error or opens through BROWSER is the person's to open.
Status acpAuthenticate(const Context& ctx, Flow& f, signin::Rpc& rpc, signin::LinkWatcher& watcher,
                       const std::string& method, const std::string& name) {
  Latch answered;
  Result<std::string> result{std::string()};  // set before `answered` closes
  std::thread caller;
  try {
    caller = std::thread([&] {
      result =
          rpc.call(ctx, "authenticate", boost::json::serialize(boost::json::object{{"methodId", method}}));
      answered.Close();
    });
  } catch (const std::system_error&) {
    return Fail(AuthFail("The sign-in could not start. Try again."));
  }
  // The call ends with the flow's context at the latest.
  ScopeGuard join([&] { caller.join(); });
  while (!answered.Closed()) {
    TRY(WaitAny(ctx, {&answered, &watcher.found()}));
    if (std::optional<std::pair<std::string, std::string>> link = watcher.found().TryPop())
      f.interact(signin::AuthInteraction{.kind = "browser", .url = link->first, .host = link->second});
  }
  if (!result) {
    TRY(ctx.Err());
    return Fail(AuthFail(name + " did not sign in: " + firstLine(result.error().message())));
  }
  return OkStatus();
}

}  // namespace

signin::Driver acpDriver(const SigninParts& parts, const link::ProviderEntry& row,
                         const std::string& provider, const std::string& account, const std::string& method) {
  return [parts, row, provider, account, method](const Context& ctx, Flow& f) -> Result<std::string> {
    const AcpCommand cmd = TRY(acpProgram(parts, parts.book->program(provider, account), row));
    const std::string home = envHome(cmd.env);
    TRY(gateCheck(parts, cmd.env, home));
    // The catcher's folder goes after the agent, whatever the way out.
    std::unique_ptr<signin::URLCatcher> catcher = TRY(signin::URLCatcher::New());
    ScopeGuard drop_catcher([&] { catcher->close(); });
    std::unique_ptr<signin::LinkWatcher> watcher = signin::LinkWatcher::ForHosts({});
    AcpAgent agent = TRY(
        acpInit(ctx, cmd, {catcher->env()}, [w = watcher.get()](const std::string& line) { w->line(line); }));
    std::unique_ptr<signin::CatcherPoll> polling = TRY(signin::CatcherPoll::Start(ctx, *watcher, *catcher));

    if (agent.methods.empty()) {
      f.setPhase(signin::kVerifying);
      TRY(acpVerify(ctx, parts, cmd));
      return std::string();
    }
    std::vector<signin::AuthMethod> offered;
    for (const AcpAuthMethod& m : agent.methods)
      offered.push_back(
          signin::AuthMethod{.id = m.id, .label = m.name.empty() ? m.id : m.name, .kind = m.kind()});
    const AcpAuthMethod* chosen = nullptr;
    for (const AcpAuthMethod& m : agent.methods) {
      if (chosen) break;
      if (method.empty() ? m.kind() == "browser" : m.id == method) chosen = &m;
    }
    if (!chosen && !method.empty())
      return Fail(AuthFail(fmt::format("{} has no sign-in method called {}.", row.name, Quote(method))));
    if (!chosen) chosen = &agent.methods.front();
    f.setMethods(offered, chosen->id);

    const std::string kind = chosen->kind();
    if (kind == "terminal") {
      agent.rpc.reset();
      TRY(signin::RunTerminal(
          ctx, f,
          signin::TerminalCommand{
              .argv = cmd.argv(chosen->args), .env = agent::WithExtraEnv(cmd.env, chosen->env), .dir = home},
          *parts.clock));
      f.setPhase(signin::kVerifying);
      TRY(gateCheck(parts, cmd.env, home));
      TRY(acpVerify(ctx, parts, cmd));
      return std::string();
    }
    if (kind == "credentials") {
      agent.rpc.reset();
      TRY(signin::AskSavedFields(ctx, f, fieldsOf(*chosen)));
      // The hub saved the values and handed them back before this input.
      const AcpCommand fresh = TRY(acpProgram(parts, parts.book->program(provider, account), row));
      TRY(gateCheck(parts, fresh.env, envHome(fresh.env)));
      TRY(acpVerify(ctx, parts, fresh));
      return std::string();
    }
    TRY(acpAuthenticate(ctx, f, *agent.rpc, *watcher, chosen->id, row.name));
    f.setPhase(signin::kVerifying);
    TRY(gateCheck(parts, cmd.env, home));
    agent.rpc.reset();
    TRY(acpVerify(ctx, parts, cmd));
    return std::string();
  };
}

}  // namespace varnel::runner
