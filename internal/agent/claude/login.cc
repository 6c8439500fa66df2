// Where a Claude login lives and what it says about itself: its keychain
// item, account file, e-mail address and sign-in, and its plan usage as a
// short-lived Claude Code reports it over the control channel.
#include "internal/agent/claude/login.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/agent/claude/lines.h"
#include "internal/agent/claude/oneoff.h"
#include "internal/agent/group.h"
#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"
#include "internal/logins/gate.h"

namespace varnel::agent::claude {

// A full sentence without the usual prefix, because PlanError hands it to people as it stands.
const Error kErrNoPlanLimits =
    Error::Sentinel("This login reported no plan limits: it is signed out, or signed in with an API key.");

namespace {

constexpr std::string_view kPlainService = "Claude Code-credentials";
constexpr std::string_view kSecureStorage = "CLAUDE_SECURESTORAGE_CONFIG_DIR";
constexpr std::string_view kPlanPrefix = "claude: plan: ";
constexpr size_t kPlanMaxLine = 16 << 20;

// The folder text in Unicode NFC; the text unchanged when ICU refuses it.
std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

// The answer handed over by the plan exchange.
struct planAnswer {
  std::vector<UsageLimit> limits;
  std::optional<PlanExtras> extras;
  Error err;
  // Tells a failure from an answer; err is only meaningful when this is true.
  bool failed = false;
};

planAnswer planFail(Error e) { return {.err = std::move(e), .failed = true}; }

// The exchange: initialize, then get_usage, on the child's pipes.
planAnswer askPlan(Process& p, WallTime now) {
  auto request = [&](std::string_view id, std::string_view subtype, bool skip) -> Status {
    boost::json::object req{{"subtype", subtype}};
    if (skip) req["skip_behaviors"] = true;
    boost::json::object line{{"type", "control_request"}, {"request_id", id}, {"request", std::move(req)}};
    // The line break ends the message: each request is one JSON object on a line of its own.
    if (auto st = p.WriteStdin(WriteJson(line) + "\n"); !st) return Fail(Wrap(st.error(), "claude: plan"));
    return OkStatus();
  };
  if (auto st = request("initialize-plan", "initialize", false); !st) return planFail(st.error());
  // Stays empty until the callback reaches a verdict. Each path that sets it also returns false,
  // which stops the reading.
  std::optional<planAnswer> answer;
  Status read = eachLine(p.StdoutFd(), p.ExitFd(), kPlanMaxLine, [&](std::string_view text) {
    auto v = ParseJson(text);
    // Output that is not a JSON object is passed over, so stray text between the replies does not
    // end the exchange.
    if (!v || !v->is_object()) return true;
    bool bad = false;
    Fields f(&*v, &bad);
    if (f.str("type") != "control_response") return true;
    Fields r = f.sub("response");
    const std::string id = r.str("request_id"), subtype = r.str("subtype");
    // One test covers both readers, since sub shares the flag. A reply whose id or subtype is not
    // a string is skipped like any unrelated line.
    if (bad) return true;
    if (id == "initialize-plan") {
      if (subtype == "success") {
        // The usage is asked for only after initialize succeeded, from inside the callback, so the
        // same reading goes on to receive the second reply.
        if (auto st = request("get_usage-plan", "get_usage", true); !st) {
          answer = planFail(st.error());
          return false;
        }
        return true;
      }
      answer = planFail(Errorf("claude: plan: Claude Code did not start: {}", clip(r.str("error"), 300)));
      return false;
    }
    if (id != "get_usage-plan") return true;
    const boost::json::value* resp = r.get("response");
    std::vector<UsageLimit> limits = resp ? usageOf(*resp) : std::vector<UsageLimit>{};
    // A successful reply with an empty list counts as a failure too. Past this test resp cannot be
    // null, because a null one leaves limits empty, so the dereference below holds.
    if (subtype != "success" || limits.empty()) {
      answer = planFail(kErrNoPlanLimits);
    } else {
      answer = planAnswer{.limits = std::move(limits), .extras = extrasOf(*resp, now)};
    }
    return false;
  });
  // A verdict comes first. Without one, a failed read is told apart from output that ended before
  // the second reply.
  if (answer) return std::move(*answer);
  if (!read) return planFail(Wrap(read.error(), "claude: plan"));
  return planFail(Error("claude: plan: Claude Code ended before it answered"));
}

bool cannotRun(const Error& e) {
  // The kind is tried first, then the message text, so a start failure that carries only words
  // such as "Permission denied" is still recognised.
  if (e.Is(kErrNotExist)) return true;
  const std::string& m = e.message();
  for (std::string_view s : {"executable file not found", "No such file or directory", "Permission denied",
                             "Exec format error", "Not a directory"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// ---- Login ----

std::optional<std::string> Login::env(std::string_view name) const { return EnvLookup(Env, name); }

std::pair<std::string, bool> Login::configDir() const {
  if (!ConfigDir.empty()) return {ConfigDir, true};
  // An empty variable counts as not set here, and the default folder under Home is used.
  if (auto d = env("CLAUDE_CONFIG_DIR"); d && !d->empty()) return {*d, true};
  return {Home + "/.claude", false};
}

std::string Login::Place() const {
  // Unlike CLAUDE_CONFIG_DIR, this variable decides even when it is empty: the place is then ""
  // whatever configuration folder was chosen.
  if (auto s = env(kSecureStorage)) return *s;
  auto [dir, chosen] = configDir();
  return chosen ? dir : std::string();
}

std::string keychainServiceOf(std::string_view folder, bool chosen) {
  if (!chosen) return std::string(kPlainService);
  // The name ends in the first 8 hex digits of the hash of the folder text. Normalizing first
  // gives one name to an accented letter written as one code point or as two; a trailing slash
  // still gives another name.
  return std::string(kPlainService) + "-" + Sha256Hex(nfc(folder)).substr(0, 8);
}

std::string Login::KeychainService() const {
  // Follows the same order as Place: a set but empty variable gives the plain name, without
  // looking at the configuration folder.
  if (auto s = env(kSecureStorage)) return keychainServiceOf(*s, !s->empty());
  auto [dir, chosen] = configDir();
  return keychainServiceOf(dir, chosen);
}

std::string Login::keychainAccount() const {
  std::string user = env("USER").value_or("");
  // The login's own environment comes first; this process's USER is asked only when that gives
  // nothing.
  if (user.empty()) user = EnvLookup(Environ(), "USER").value_or("");
  static const re2::RE2 kAccount("^[a-zA-Z0-9._-]+$");
  // The whole name must match, so an empty name or one with a space, such as "ann smith", gets the
  // fixed account name.
  if (!re2::RE2::FullMatch(user, kAccount)) return "claude-code-user";
  return user;
}

std::string Login::accountConfig() const {
  auto [dir, chosen] = configDir();
  // The default file lies beside the .claude folder, not in it: with Home "/h" it is
  // /h/.claude.json, while a chosen "/c" gives /c/.claude.json.
  return chosen ? dir + "/.claude.json" : Home + "/.claude.json";
}

Login LoginOf(const std::optional<EnvList>& env, const std::string& config_dir) {
  Login l{.ConfigDir = config_dir, .Env = claude::Env(env ? *env : Environ(), config_dir)};
  // Taken from the finished environment, so Env has to be filled in first.
  l.Home = envValue(l.Env, "HOME");
  return l;
}

std::string EmailOf(const Login& login) {
  auto text = ReadFile(login.accountConfig(), 64 << 20);
  if (!text) return {};
  auto v = ParseJson(*text);
  if (!v) return {};
  bool bad = false;
  std::string email = Fields(&*v, &bad).sub("oauthAccount").str("emailAddress");
  if (bad) return {};
  std::string out(TrimUnicodeSpace(email));
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7F can be
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- the plan ----

EnvList planEnv(const std::optional<EnvList>& env, const std::string& config_dir) {
  EnvList e = Env(env ? *env : Environ(), config_dir);
  // The old entries are removed before the new ones are added, so a value set by the caller cannot
  // remain beside ours. FORCE_CODE_TERMINAL is removed and not set again.
  e = withoutVars(std::move(e), {"FORCE_CODE_TERMINAL", "ENABLE_CLAUDEAI_MCP_SERVERS",
                                 "CLAUDE_CODE_AUTO_CONNECT_IDE", "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL"});
  e.insert(e.end(), {"ENABLE_CLAUDEAI_MCP_SERVERS=false", "CLAUDE_CODE_AUTO_CONNECT_IDE=0",
                     "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL=1"});
  return e;
}

// A worker thread holds the exchange with the child while this thread waits for its answer or the
// deadline. Every return after the start passes through the guard, which ends the child and joins
// the worker.
Result<Plan> ReadPlan(const Context& ctx, const logins::Gate* gate, const std::string& program,
                      const std::string& config_dir, const std::optional<EnvList>& env, const Clock& clock) {
  const Login login = LoginOf(env, config_dir);
  const EnvList* given = env ? &*env : nullptr;
  // Asked before the process is started, so a refusal launches nothing.
  TRY(logins::Check(gate, given, login.Place()));
  ScopedContext deadline(WithTimeout(ctx, kPlanLimit, clock));

  ProcessOptions o;
  o.argv = {program.empty() ? std::string("claude") : program,
            "--output-format",
            "stream-json",
            "--verbose",
            "--input-format",
            "stream-json",
            "--no-session-persistence",
            "--setting-sources",
            "user,project,local",
            "--settings",
            R"({"disableAllHooks":true})",
            "--strict-mcp-config"};
  o.env = planEnv(env, config_dir);
  o.dir = tmpDir();
  // With a session of its own the child also leads its own process group, so KillGroup can reach
  // what it started without touching ours.
  o.group = ProcessGroup::kNewSession;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  o.clock = &clock;
  // The deadline is watched below; the process is not tied to it, so that
  // every way out ends it the same way.
  auto started = Process::Start(Context::Background(), std::move(o));
  if (!started) return Fail(Wrap(started.error(), "claude: plan"));
  std::unique_ptr<Process> proc = std::move(*started);

  // The worker pushes exactly one answer, so a capacity of one is enough and TryPush finds room
  // even when nobody waits any more.
  auto answers = std::make_shared<Queue<planAnswer>>(1);
  Workers task;
  // The order matters. Killing the group ends the worker's reading, which could otherwise block
  // JoinAll for good. The join must also come before proc is destroyed, as the worker holds a bare
  // pointer to it; declaring the guard after proc ensures that.
  ScopeGuard end([&] {
    proc->CloseStdin();
    (void)KillGroup(*proc);  // a group already gone needs no kill
    (void)proc->Wait();      // the exit of a killed reader says nothing new
    task.JoinAll();
  });
  const WallTime now = clock.Wall();
  if (auto st = task.Start([p = proc.get(), answers, now] { (void)answers->TryPush(askPlan(*p, now)); });
      !st) {
    return Fail(Wrap(st.error(), "claude: plan"));
  }
  auto got = answers->Pop(deadline);
  if (!got) {
    // The deadline is derived from ctx, so the wait can end through either. Asking ctx itself
    // tells the caller's cancellation from the 25 s limit.
    if (ctx.Done()) return Fail(Wrap(ctx.Err().error(), "claude: plan"));
    return Failf("claude: plan: Claude Code did not answer in {}s", kPlanLimit / seconds(1));
  }
  if (got->failed) return Fail(std::move(got->err));
  return Plan{.Limits = std::move(got->limits), .Extras = std::move(got->extras), .Email = EmailOf(login)};
}

std::string PlanError(const Error* err) {
  if (!err) return {};
  if (err->Is(kErrNoPlanLimits)) return kErrNoPlanLimits.message();
  // The gate's refusals are shown in their own words, without any text wrapped around them.
  if (err->Is(logins::kErrClosed) || err->Is(logins::kErrScratchHome)) {
    return err->Is(logins::kErrClosed) ? logins::kErrClosed.message() : logins::kErrScratchHome.message();
  }
  if (cannotRun(*err)) return "Claude Code is not installed on this device.";
  std::string_view m = err->message();
  // The prefix serves logs and wrapped errors; "claude: plan: Claude Code ended" is shown as
  // "Claude Code ended".
  if (m.starts_with(kPlanPrefix)) m.remove_prefix(kPlanPrefix.size());
  return clip(m, 300);
}

// ---- sign-in ----

Result<SignIn> AuthStatus(const Context& ctx, const logins::Gate* gate, const std::string& program,
                          const std::optional<EnvList>& env, const RunFunc& run) {
  // No folder is given, so the environment alone decides which login is meant.
  const Login login = LoginOf(env, "");
  TRY(logins::Check(gate, env ? &*env : nullptr, login.Place()));
  if (!run) return SignIn{};
  auto out = run(ctx, program.empty() ? std::string("claude") : program, env ? *env : Environ(),
                 {"auth", "status", "--json"});
  // Claude Code ends with a failure when it is signed out, so only what it
  // printed counts.
  auto v = ParseJson(TrimSpace(out.out));
  if (!v) return SignIn{};
  bool bad = false;
  Fields f(&*v, &bad);
  SignIn s{.signed_in = f.boolean("loggedIn"), .subscription = f.str("subscriptionType")};
  // A field of the wrong kind discards the whole answer, and a signed-out answer loses its
  // subscription, so callers never see one without the other.
  if (bad || !s.signed_in) return SignIn{};
  return s;
}

}  // namespace varnel::agent::claude
