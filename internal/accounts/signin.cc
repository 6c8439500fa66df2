/*
 * Carries out sign-ins that the hub asks for. SigninRequests sets up a signin::Table with a check,
 * a planner and callbacks, and its handlers pass the four auth requests to that table. signinPlan
 * picks the method and the driver for a provider. A driver reads the program and environment from
 * the account book when the flow runs, passes the gate, lets the person finish the login, passes
 * the gate again and returns a label for the account. Claude and Antigravity share linkLogin,
 * while Codex is driven through calls to its app server.
 */
#include "internal/accounts/signin.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <system_error>
#include <thread>

#include <boost/json/serialize.hpp>

#include "internal/accounts/agent_runs.h"
#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/login.h"
#include "internal/agent/codex/codex.h"
#include "internal/agent/gemini/gemini.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/link/provider.h"
#include "internal/signin/proc.h"
#include "internal/signin/rpc.h"

namespace varnel::runner {
namespace {

using signin::AuthFail;
using signin::AuthStart;
using signin::Flow;
using signin::Plan;

}  // namespace

// Turns a refusal of the gate into an AuthFail with the same message. Drivers ask once before the
// login and again before they read its result, because the wait for a person lies in between.
Status gateCheck(const SigninParts& parts, const EnvList& env, const std::string& place) {
  Status st = logins::Check(parts.gate.get(), &env, place);
  if (!st) return Fail(AuthFail(st.error().message()));
  return OkStatus();
}

namespace {

// Reads the book's environment at each call, so a later call sees a key that was saved in the
// meantime.
EnvList geminiEnv(const SigninParts& parts, const Program& p) {
  return agent::gemini::Env(baseEnv(p, parts.book->env()), p.config_dir);
}

// Gemini CLI reads its key from the environment the hub hands back, so the
// person's fields go to the hub, and the driver checks the program afresh.
signin::Driver geminiDriver(SigninParts parts) {
  // The driver holds its own copy of parts, since it runs after the function that made it has
  // returned.
  return [parts](const Context& ctx, Flow& f) -> Result<std::string> {
    const EnvList env = geminiEnv(parts, parts.book->program("gemini", ""));
    TRY(gateCheck(parts, env, envHome(env)));
    TRY(signin::AskSavedFields(
        ctx, f, {signin::AuthField{.name = "GEMINI_API_KEY", .label = "Gemini API key", .secret = true}}));
    // Program and environment are built anew: env dates from before the person typed the key, so
    // checking it again could not show that the key arrived.
    const EnvList fresh = geminiEnv(parts, parts.book->program("gemini", ""));
    TRY(gateCheck(parts, fresh, envHome(fresh)));
    if (!agent::gemini::SignedIn(fresh)) return Fail(AuthFail("Gemini did not get the key. Try again."));
    return std::string("Gemini API key");
  };
}

// Claude Code's sign-in links lie on the vendor's own domains.
const std::vector<std::string>& claudeHosts() {
  static const std::vector<std::string> hosts = {"claude.ai", "claude.com", "anthropic.com"};
  return hosts;
}

// One login run for linkLogin. argv starts with the program's path, and accept returns the host
// for a link that may be shown or nullopt for one to pass over.
struct LinkLogin {
  std::string name;  // in sentences
  std::vector<std::string> argv;
  EnvList env;
  signin::LinkWatcher::Accept accept;
};

// Runs a login program that shows a link and may read a code back, with
// the BROWSER catcher; the program and the catcher's folder are gone when
// it returns, whatever the outcome.
Result<std::string> linkLogin(const Context& ctx, Flow& f, const LinkLogin& l,
                              const std::function<Result<std::string>()>& check) {
  // The catcher must exist before the program starts, because its variable goes into the child's
  // environment.
  std::unique_ptr<signin::URLCatcher> catcher = TRY(signin::URLCatcher::New());
  signin::LinkWatcher watcher(l.accept);
  EnvList child = l.env;
  child.push_back(catcher->env());
  // Both output streams feed the same watcher, so it does not matter on which one the link is
  // printed. The watcher is held by reference and therefore declared before the process, which
  // makes it outlive it.
  auto line = [&watcher](const std::string& text) { watcher.line(text); };
  Result<std::unique_ptr<signin::Proc>> proc = signin::Proc::Start(
      ctx, signin::ProcOptions{
               .argv = l.argv, .env = child, .dir = envHome(l.env), .on_out = line, .on_err = line});
  if (!proc) return Fail(AuthFail(l.name + " could not be started: " + proc.error().message()));
  std::unique_ptr<signin::CatcherPoll> polling = TRY(signin::CatcherPoll::Start(ctx, watcher, *catcher));
  // The outcome is kept in a variable and not passed on with TRY, so that the steps below also run
  // after a failed or cancelled login.
  Result<std::string> label = signin::WaitForLogin(ctx, f, **proc, watcher, true, check);
  // Polling uses both the watcher and the catcher, so it ends before the catcher is closed.
  polling.reset();
  (*proc)->kill();
  catcher->close();
  return label;
}

// `claude auth login` prints or opens a link and may read the page's code;
// its status then names the plan.
signin::Driver claudeDriver(SigninParts parts, std::string account, std::string method) {
  return [parts, account, method](const Context& ctx, Flow& f) -> Result<std::string> {
    const Program p = parts.book->program("claude", account);
    const EnvList env = agent::claude::Env(baseEnv(p, parts.book->env()), p.config_dir);
    // Both gate checks use this one place, so what is checked before the login is also what is
    // read after it.
    const std::string place = agent::claude::LoginOf(env, p.config_dir).Place();
    TRY(gateCheck(parts, env, place));
    const std::optional<std::string> path = agent::acpagent::LookPath(env, binaryOf(p, "claude"));
    if (!path) return Fail(AuthFail("Claude Code is not installed on this device."));
    // The method id becomes the option itself, "--" plus the id, so the ids offered for claude
    // must be spelled like the program's own options. signinPlan has already matched the id
    // against that list.
    return linkLogin(ctx, f,
                     LinkLogin{.name = "Claude Code",
                               .argv = {*path, "auth", "login", "--" + method},
                               .env = env,
                               .accept = [](const std::string& link) -> std::optional<std::string> {
                                 // A link without this path is passed over even on an accepted
                                 // host, so a help page the program mentions is not offered as the
                                 // sign-in page.
                                 if (link.find("/oauth/authorize") == std::string::npos) return std::nullopt;
                                 return signin::AuthURL(link, claudeHosts());
                               }},
                     [&]() -> Result<std::string> {
                       TRY(gateCheck(parts, env, place));
                       // That the login program finished is not enough; the status run has to
                       // report a signed-in account. A failed run and a signed-out answer give the
                       // same message.
                       Result<agent::claude::SignIn> st =
                           agent::claude::AuthStatus(ctx, parts.gate.get(), *path, env, runOut());
                       if (!st || !st->signed_in)
                         return Fail(AuthFail("Claude Code did not report a signed-in account."));
                       return ClaudePlanLabel(st->subscription);
                     });
  };
}

// `agy --login` opens Google's sign-in page; without display variables it
// cannot open a window of its own.
signin::Driver antigravityDriver(SigninParts parts) {
  return [parts](const Context& ctx, Flow& f) -> Result<std::string> {
    const Program p = parts.book->program("antigravity", "");
    EnvList env;
    // The equals sign is part of each prefix, and a prefix must match from the start, so
    // WAYLAND_DISPLAY needs its own test: "DISPLAY=" does not match it.
    for (std::string& e : baseEnv(p, parts.book->env()))
      if (!e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY=")) env.push_back(std::move(e));
    const std::string place = envHome(env);
    TRY(gateCheck(parts, env, place));
    // Without an adapter an error takes the place of the search result, and the person reads that
    // the program is not installed. The later Probe call can use the pointer freely, since a null
    // one ends here.
    Result<agent::antigravity::Install> install =
        parts.antigravity ? parts.antigravity->Find(p.binary, env) : Fail(Error("no adapter"));
    if (!install || !install->CLI())
      return Fail(AuthFail("The Antigravity program (agy) is not installed on this device."));
    const std::vector<std::string> hosts = {"accounts.google.com"};
    return linkLogin(
        ctx, f,
        LinkLogin{.name = "Antigravity",
                  .argv = {install->Path, "--login"},
                  .env = env,
                  .accept = [hosts](const std::string& link) { return signin::AuthURL(link, hosts); }},
        [&]() -> Result<std::string> {
          TRY(gateCheck(parts, env, place));
          // Antigravity's own probe decides whether the login took, with the same binary and
          // environment as the login itself.
          if (!parts.antigravity->Probe(ctx, p.binary, env).signed_in)
            return Fail(AuthFail("Antigravity did not report a signed-in account."));
          return std::string("Google account");
        });
  };
}

// A string member of a JSON object text; "" when absent or of another kind.
std::string member(const std::string& json, std::initializer_list<const char*> path) {
  // Walks down one key at a time: {"account", "type"} on {"account":{"type":"apiKey"}} gives
  // "apiKey". Text that is not JSON also gives "", so callers cannot tell it from a missing
  // member. The pointer leads into v, and the result is copied out before v goes away.
  Result<boost::json::value> v = ParseJson(json);
  if (!v) return "";
  const boost::json::value* at = &*v;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    at = at->as_object().if_contains(key);
    if (!at) return "";
  }
  return at->is_string() ? std::string(at->as_string()) : "";
}

// The label of the login Codex reports.
Result<std::string> codexAccountLabel(const Context& ctx, signin::Rpc& rpc) {
  const std::string result = TRY(rpc.call(ctx, "account/read", R"({"refreshToken":false})"));
  Result<boost::json::value> v = ParseJson(result);
  const boost::json::value* account = v && v->is_object() ? v->as_object().if_contains("account") : nullptr;
  // A null account fails this test too, so it is reported as signed out and not given a label.
  if (!account || !account->is_object()) return Fail(AuthFail("Codex did not report a signed-in account."));
  const std::string type = member(result, {"account", "type"});
  if (type == "apiKey") return std::string("OpenAI API Key");
  // A login of a type not known here still succeeds, with a general label.
  if (type != "chatgpt") return std::string("Codex account");
  std::string plan(TrimSpace(member(result, {"account", "planType"})));
  if (plan.empty()) return std::string("ChatGPT subscription");
  // A plan of "plus" becomes "ChatGPT Plus Subscription". The cast is needed because toupper is
  // undefined for negative char values.
  plan[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(plan[0])));
  return "ChatGPT " + plan + " Subscription";
}

// The Codex app server signs in with a device code or an API key.
signin::Driver codexDriver(SigninParts parts, std::string account, std::string method) {
  return [parts, account, method](const Context& ctx, Flow& f) -> Result<std::string> {
    const Program p = parts.book->program("codex", account);
    const EnvList env = agent::codex::Env(baseEnv(p, parts.book->env()), p.config_dir);
    const std::string place = agent::codex::Place(env, p.config_dir);
    TRY(gateCheck(parts, env, place));
    const std::optional<std::string> path = agent::acpagent::LookPath(env, binaryOf(p, "codex"));
    if (!path) return Fail(AuthFail("Codex is not installed on this device."));
    std::string key;
    if (method == "apiKey") {
      f.interact(
          signin::AuthInteraction{.kind = "credentials",
                                  .fields = {signin::AuthField{
                                      .name = "OPENAI_API_KEY", .label = "OpenAI API key", .secret = true}}});
      // Input without fields, without this name or with only blanks leads to another wait. The
      // loop ends with a usable key or when the wait itself fails, for instance because the flow
      // was cancelled.
      while (key.empty()) {
        signin::AuthInput in = TRY(f.wait(ctx));
        if (!in.fields) continue;
        auto it = in.fields->find("OPENAI_API_KEY");
        if (it != in.fields->end()) key = std::string(TrimSpace(it->second));
      }
      f.setPhase(signin::kVerifying);
    }
    std::vector<std::string> argv = {*path};
    // Configured arguments go before the subcommand, so they act as options of codex itself.
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    argv.push_back("app-server");
    Result<std::unique_ptr<signin::Rpc>> started =
        signin::Rpc::Start(ctx, signin::ProcOptions{.argv = argv, .env = env, .dir = envHome(env)}, false);
    if (!started) return Fail(AuthFail("Codex could not be started: " + started.error().message()));
    signin::Rpc& rpc = **started;
    // The app server expects this handshake, the initialize call and then the initialized note,
    // before the login calls.
    TRY(rpc.call(ctx, "initialize", R"({"clientInfo":{"name":"varnel","title":"Varnel","version":"1"}})"));
    TRY(rpc.notify("initialized"));
    // The method id is sent as the login type unchanged, so the ids offered for codex must be the
    // app server's own names.
    boost::json::object params{{"type", method}};
    if (method == "apiKey") params["apiKey"] = key;
    Result<std::string> login = rpc.call(ctx, "account/login/start", boost::json::serialize(params));
    if (!login) return Fail(CodexError(login.error()));
    // Empty when the reply names no login; the cancel call further down is then left out.
    const std::string login_id = member(*login, {"loginId"});
    if (method == "chatgptDeviceCode") {
      const std::string url = member(*login, {"verificationUrl"});
      const std::string code = member(*login, {"userCode"});
      // The result serves as the host shown beside the link. A link that yields none, or a missing
      // code, ends the flow, since the person could not go on.
      const std::optional<std::string> host = signin::AuthURL(url, {});
      if (!host || code.empty())
        return Fail(AuthFail("Codex did not give a link and a code to sign in with."));
      f.interact(
          signin::AuthInteraction{.kind = "device_code", .url = url, .host = *host, .user_code = code});
    }
    // An API key login may never say it completed: 40 s count as done.
    std::optional<ScopedContext> limit;
    // A device code login gets no limit of its own here and waits for as long as the flow's
    // context lasts.
    if (method == "apiKey") limit.emplace(WithTimeout(ctx, parts.key_wait, *parts.clock));
    for (;;) {
      // Wakes for a note, for the end of the program or for a context that is done; the last of
      // these gives an error.
      Result<size_t> which = WaitAny(limit ? limit->ctx() : ctx, {&rpc.notes(), &rpc.proc().exited()});
      if (!which) {
        // Asks the flow's own context and not the limited one, which tells a cancelled flow from
        // an API key wait that ran out.
        if (ctx.Done()) {
          if (!login_id.empty()) {
            // The flow's context is already done and would end this call at once, so the cancel
            // runs on a fresh one with 3 s.
            ScopedContext cancel(WithTimeout(Context::Background(), seconds(3), *parts.clock));
            (void)rpc.call(
                cancel, "account/login/cancel",
                boost::json::serialize(boost::json::object{{"loginId", login_id}}));  // best effort
          }
          return Fail(ctx.Err().error());
        }
        // Running out of time is not yet a success: codexAccountLabel below still has to find an
        // account.
        break;  // the API key's wait ran out
      }
      // Notes are read before the exit is looked at, so a completion sent just before the program
      // stopped still counts.
      if (std::optional<signin::RpcNote> note = rpc.notes().TryPop()) {
        if (note->method != "account/login/completed") continue;
        Result<boost::json::value> v = ParseJson(note->params);
        const boost::json::value* ok = v && v->is_object() ? v->as_object().if_contains("success") : nullptr;
        // Success must be the JSON value true. A missing member, or the text "true", is treated as
        // a failed login.
        if (ok && ok->is_bool() && ok->as_bool()) break;
        const std::string error = member(note->params, {"error"});
        if (error.empty()) return Fail(AuthFail("Codex did not sign in."));
        // The error text goes through CodexError, so a refused device code comes back with advice
        // on what to do.
        return Fail(CodexError(AuthFail(error)));
      }
      if (rpc.proc().exited().Closed()) return Fail(AuthFail("Codex stopped before it signed in."));
    }
    f.setPhase(signin::kVerifying);
    TRY(gateCheck(parts, env, place));
    // Asks the same running app server that did the login, so the process has to live until the
    // label is read.
    return codexAccountLabel(ctx, rpc);
  };
}

// The drivers still to come end their flows with this.
signin::Driver notYet() {
  return [](const Context&, Flow&) -> Result<std::string> {
    return Fail(Error("this agent cannot be signed in from the hub in this version"));
  };
}

}  // namespace

// A plan of " max " gives "Claude Max Subscription", and an empty or blank one gives "Claude
// subscription".
std::string ClaudePlanLabel(std::string_view plan) {
  std::string p(TrimSpace(plan));
  if (p.empty()) return "Claude subscription";
  p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  return "Claude " + p + " Subscription";
}

// Swaps a refusal of device codes for advice and returns other errors unchanged. "Device code
// login is disabled" matches, while "device code expired" does not, as it lacks a word of refusal.
// Only the copy t is lowercased, so a returned error keeps its own spelling.
Error CodexError(const Error& err) {
  std::string t = err.message();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool refused =
      t.find("403") != std::string::npos || t.find("404") != std::string::npos ||
      (t.find("device code") != std::string::npos &&
       (t.find("not enabled") != std::string::npos || t.find("disabled") != std::string::npos ||
        t.find("not allowed") != std::string::npos));
  if (!refused) return err;
  return AuthFail(
      "ChatGPT refused device code sign-in. Turn on device code sign-in for Codex in ChatGPT security settings, "
      "or use an API key.");
}

// With several HOME entries the last one wins, and without one the result is empty. The 5 skips
// the length of "HOME=".
std::string envHome(const EnvList& env) {
  std::string home;
  for (const std::string& e : env)
    if (e.starts_with("HOME=")) home = e.substr(5);
  return home;
}

// Chooses methods, method and driver without starting a program; the work begins when the driver
// is run.
Result<Plan> signinPlan(const SigninParts& parts, const AuthStart& start) {
  const std::optional<link::ProviderEntry> row = link::LookupProvider(start.provider);
  const std::string name = row ? row->name : start.provider;
  auto noMethod = [&] {
    return Fail(AuthFail(fmt::format("{} has no sign-in method called {}.", name, Quote(start.method))));
  };
  std::vector<signin::AuthMethod> methods = signin::BuiltinMethods(start.provider);
  if (start.provider == "claude" || start.provider == "codex" || start.provider == "gemini" ||
      start.provider == "antigravity") {
    // An empty method stands for the provider's default, which must pass the same test against the
    // list as a named one.
    const std::string method = start.method.empty() ? signin::DefaultMethod(start.provider) : start.method;
    bool known = false;
    for (const signin::AuthMethod& m : methods) known = known || m.id == method;
    if (!known) return noMethod();
    signin::Driver driver = notYet();
    if (start.provider == "gemini") driver = geminiDriver(parts);
    if (start.provider == "claude") driver = claudeDriver(parts, start.account, method);
    if (start.provider == "codex") driver = codexDriver(parts, start.account, method);
    if (start.provider == "antigravity") driver = antigravityDriver(parts);
    return Plan{std::move(methods), method, std::move(driver)};
  }
  // From here on a provider needs an ACP row. Its plan has an empty method list, and the requested
  // method goes to acpDriver as it came.
  if (!row || row->kind != link::kKindACP) return Fail(AuthFail("Varnel cannot sign this agent in."));
  return Plan{{}, start.method, acpDriver(parts, *row, start.provider, start.account, start.method)};
}

ShortRun runQuick(const Context& ctx, const std::string& program, const EnvList& env, Duration limit,
                  const std::vector<std::string>& args, const Clock& clock) {
  ScopedContext bounded(WithTimeout(ctx, limit, clock));
  ShortRun r = run(bounded, program, env, args);
  // When the limit ran out, the status is replaced by a plain sentence. A cancelled context is no
  // deadline, so the status of the run stays then, and the output read so far is kept in both
  // cases.
  if (Status st = bounded.ctx().Err(); !st && st.error().Is(kErrDeadlineExceeded))
    r.status = Fail(Error("it did not answer in time"));
  return r;
}

// The callbacks keep their own copies of parts, or of its members, so the table does not depend on
// this argument living on.
SigninRequests::SigninRequests(SigninParts parts) {
  signin::Setup s{
      .clock = parts.clock,
      .check = [parts](const AuthStart& st) -> Status {
        const std::optional<link::ProviderEntry> row = link::LookupProvider(st.provider);
        if (!row) return Fail(AuthFail("Varnel does not know this agent."));
        // An account may be named only where the provider allows several logins; for the others it
        // has to be empty.
        if (!st.account.empty() && !row->multi_login)
          return Fail(AuthFail(fmt::format("{} has one login on a device.", row->name)));
        // The book reports an unusable provider and account pair through error, which stops the
        // request before a plan is made.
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
  table_ = std::make_shared<signin::Table>(std::move(s));
}

Handlers SigninRequests::handlers() {
  // Each kind's handler tells the table its kind.
  auto flow = [table = table_](std::string kind) {
    // Each handler shares ownership of the table, so handlers stay usable after the SigninRequests
    // they came from is gone.
    return [table, kind = std::move(kind)](const Context& ctx, const Ask& a) {
      return table->handle(ctx, kind, a.req);
    };
  };
  Handlers h;
  h["auth_start"] = flow("auth_start");
  h["auth_state"] = flow("auth_state");
  h["auth_input"] = flow("auth_input");
  h["auth_cancel"] = flow("auth_cancel");
  return h;
}

// The SigninRequests here is a temporary; its table lives on in the returned handlers, and all
// four work on the same one.
Handlers signinHandlers(SigninParts parts) { return SigninRequests(std::move(parts)).handlers(); }

}  // namespace varnel::runner
