// The module's making, its request table, and a chief chat's turn: the
// checks before it starts, the conversation brought from the hub during its
// project start, and the transcript a resumed session needs.
#include "internal/chiefs/chiefs.h"

#include <fmt/format.h>

#include "internal/accounts/agent_runs.h"
#include "internal/agent/claude/claude.h"
#include "internal/base/file.h"
#include "internal/base/queue.h"
#include "internal/base/text.h"
#include "internal/chiefpkg/chief.h"
#include "internal/chiefpkg/resume.h"
#include "internal/host/reasons.h"
#include "internal/host/requests.h"
#include "internal/net/http.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kLacking = "A Chief chat's turn came without what it needs.";
constexpr std::string_view kCannotContinue = "{} cannot continue a conversation from another device";
constexpr std::string_view kNotFetched = "the conversation could not be fetched from the hub: ";
constexpr std::string_view kUnreachable = "the hub could not be reached";
constexpr std::string_view kTooLarge = "the package is larger than Varnel keeps";
constexpr std::string_view kNotPlaced = "runner: the hub's copy of a conversation could not be placed";
constexpr std::string_view kLatestPath = "/api/v1/machine-chief-latest/";
// A running agent is given this long to stop before the turn starts anyway.
constexpr Duration kStopWait = seconds(15);
// A download of a package, and the hub's latest package for a resume.
constexpr Duration kFetchTime = minutes(10);

// The providers whose conversations can be placed from a package; others are refused before any
// download.
bool travels(const std::string& provider) { return provider == "claude" || provider == "codex"; }

// A field sent as JSON null counts as absent, the same as one not sent.
bool present(const RawJson& raw) { return !raw.empty() && raw.text != "null"; }

// A thread id goes into a hub path only when it cannot change that path.
bool plainID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  // Both consist of allowed characters, yet in a path they would mean a folder and not a name.
  return id != "." && id != "..";
}

// kLatestPath begins with a slash, so one left on the hub's address would be doubled.
std::string withoutSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// What the conversation rules need of this runner.
class Chiefs::Machine : public devicemove::ConversationHost {
 public:
  // Holds a reference, not a copy, so the parts must outlive this object.
  explicit Machine(const ChiefParts& p) : p_(p) {}
  devicemove::AgentProgram program(const std::string& provider, const std::string& account) const override {
    // A callback that was not supplied gives an empty program here, an error in home() and "no
    // agent" in hasAgent().
    if (!p_.programs) return {};
    Program prog = p_.programs->program(provider, account);
    return {.config_dir = prog.config_dir, .no_config_dir = prog.no_config_dir, .error = prog.error};
  }
  Result<std::string> home() const override {
    if (!p_.login_home) return Failf("there is no home folder");
    return p_.login_home();
  }
  // An empty configured environment stands for the process's own.
  std::vector<std::string> environment() const override { return p_.env.empty() ? Environ() : p_.env; }
  bool hasAgent(const std::string& provider) const override { return p_.has_agent && p_.has_agent(provider); }
  std::string osName() const override { return p_.os.empty() ? "darwin" : p_.os; }

 private:
  const ChiefParts& p_;
};

// Machine is given the member p_, not the parameter, which has been moved from by then and dies
// with the constructor.
Chiefs::Chiefs(Host& host, ChiefParts parts)
    : host_(host), p_(std::move(parts)), machine_(std::make_unique<Machine>(p_)) {}

// Defined here because destroying the unique_ptr needs the complete Machine type.
Chiefs::~Chiefs() = default;

Handlers Chiefs::handlers() {
  // The handlers capture `this`, so the table must not be used after this object is gone.
  auto chief = [this](const Context& ctx, const Ask& a) { return chiefRequest(ctx, a); };
  Handlers h;
  h["chief_pack"] = chief;
  h["chief_worktree"] = chief;
  return h;
}

// Either marks the thread failed and leaves `start` uncalled, or calls it once, after a running
// agent was asked to stop.
void Chiefs::chiefStart(const Context& ctx, const std::string& thread_id, const ChiefTurn& turn,
                        const std::function<void()>& start) {
  if (!present(turn.chief) || !turn.project || turn.worktree || turn.read_only || turn.guest) {
    host_.setState(thread_id, State{.state = "failed", .text = std::string(kLacking)});
    return;
  }
  if (p_.agent_running && p_.stop_agent && p_.agent_running(thread_id)) {
    // The stop runs on a worker so the wait can end at its limit.
    auto stopped = std::make_shared<Latch>();
    // The worker holds its own copies of the callback and thread id and shares the latch, since it
    // may still be running when this function has returned.
    Status spawned = host_.spawn([stop = p_.stop_agent, thread_id, stopped] {
      stop(thread_id);
      stopped->Close();
    });
    // A stop that takes 20 seconds is waited for only 15, and the turn then starts anyway. When no
    // worker could be started there is nothing to wait for.
    if (spawned) (void)stopped->Wait(ScopedContext(WithTimeout(ctx, kStopWait, host_.clock())));
  }
  start();
}

// The answer has three forms: empty when there is no conversation to bring, a problem worded for
// the user, or placed. The checks that need no network come first.
ChiefPlaced Chiefs::placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                               const ChiefTurn& turn) {
  (void)thread_id;
  Result<std::optional<link::ChiefCarry>> carry = link::DecodeSub<link::ChiefCarry>(turn.chief);
  if (!carry) return ChiefPlaced{.problem = "the conversation could not be read"};
  // No package path means a new conversation, which is not a problem.
  if (!*carry || (*carry)->path.empty()) return {};
  if (!travels(turn.provider) || !devicemove::usableSessionID(turn.session_id))
    return ChiefPlaced{
        .problem = fmt::format(fmt::runtime(kCannotContinue), devicemove::displayName(turn.provider))};
  // The token is sent along with the fetch, so the address has to pass this check first.
  Result<std::string> address = chiefpkg::chiefPath(p_.hub_url, (*carry)->path);
  if (!address) return ChiefPlaced{.problem = address.error().message()};
  Result<std::string> package = chiefFetch(ctx, *address);
  if (!package)
    return ChiefPlaced{.problem = std::string(kNotFetched) + firstLine(package.error().message())};
  // The digest comes from the turn, not from the download, so a package that was cut short or
  // exchanged does not match it.
  const chiefpkg::Placed placed = chiefpkg::placeChiefPackage(*machine_, *package, (*carry)->sha256, dir,
                                                              turn.provider, turn.account, turn.session_id);
  return ChiefPlaced{.placed = placed.placed, .problem = placed.problem};
}

Result<std::string> Chiefs::chiefFetch(const Context& ctx, const std::string& address) {
  // One byte past the cap tells a larger package from one exactly at it.
  const net::HttpClient client({.timeout = kFetchTime, .max_body = chiefpkg::kMaxDownload + 1});
  Result<net::HttpResponse> got =
      client.Do(ctx, net::HttpRequest{.url = address, .headers = {{"Authorization", "Bearer " + p_.token}}});
  if (!got) return Fail(Error(std::string(kUnreachable)));
  // A status without a known phrase would leave a space at the end, which TrimSpace removes.
  if (got->status != 200)
    return Failf("the hub answered {}",
                 TrimSpace(fmt::format("{} {}", got->status, net::ReasonPhrase(got->status))));
  // A body of exactly kMaxDownload bytes passes; the one extra byte allowed above shows that there
  // was more.
  if (got->truncated || got->body.size() > chiefpkg::kMaxDownload) return Fail(Error(std::string(kTooLarge)));
  return std::move(got->body);
}

// Each failure gives nullopt without saying which: the caller goes on without a package in all of
// them.
std::optional<Chiefs::Latest> Chiefs::chiefLatest(const Context& ctx, const std::string& thread_id) {
  if (p_.hub_url.empty() || !plainID(thread_id)) return std::nullopt;
  // No package is larger than a download may be, so a larger body is none.
  const net::HttpClient client({.timeout = kFetchTime, .max_body = chiefpkg::kMaxDownload + 1});
  Result<net::HttpResponse> got =
      client.Do(ctx, net::HttpRequest{.url = withoutSlash(p_.hub_url) + std::string(kLatestPath) + thread_id,
                                      .headers = {{"Authorization", "Bearer " + p_.token}}});
  if (!got || got->status != 200 || got->truncated || got->body.size() > chiefpkg::kMaxDownload)
    return std::nullopt;
  // No turn carries a digest on this path, so the one in the hub's answer header is used.
  return Latest{.package = std::move(got->body), .sha256 = net::HeaderValue(got->headers, "X-Varnel-Sha256")};
}

// Looks on this machine first and asks the hub only when no copy is found here. It reports nothing
// to its caller; a package that cannot be placed is logged.
void Chiefs::prepareResume(const Context& ctx, const std::string& thread_id, const std::string& dir,
                           const ChiefTurn& session, const Program& program) {
  if (session.provider != "claude" || !session.resume_from.empty() ||
      !devicemove::usableSessionID(session.session_id))
    return;
  // A missing home is not fatal yet: the environment may still name the config folder. Without
  // both there is nowhere to put a transcript.
  Result<std::string> home = p_.login_home ? p_.login_home() : Failf("there is no home folder");
  // The folder is read from the environment after baseEnv and claude::Env have been applied, so a
  // config folder set by either one counts.
  EnvList env = agent::claude::Env(baseEnv(program, p_.env.empty() ? Environ() : p_.env), program.config_dir);
  const std::string config = chiefpkg::resumeConfigDir(env, home ? *home : "");
  if (config.empty()) return;
  std::vector<std::string> logins;
  if (home && p_.claude_logins) {
    for (const link::Account& login : p_.claude_logins(*home)) logins.push_back(login.path);
  }
  // True also covers an older transcript left in place after a failed copy, so the download is
  // kept for when nothing is there.
  if (chiefpkg::ensureTranscript(config, dir, session.session_id, logins, host_.log())) return;
  std::optional<Latest> latest = chiefLatest(ctx, thread_id);
  if (!latest) return;
  const chiefpkg::Placed placed = chiefpkg::placeChiefPackage(*machine_, latest->package, latest->sha256, dir,
                                                              "claude", session.account, session.session_id);
  if (!placed.placed && !placed.problem.empty())
    host_.log().Warn(std::string(kNotPlaced), {{"thread", thread_id}, {"why", placed.problem}});
}

// The folder this device has on record wins over the one in the request. The result is empty when
// neither is known, which chiefWorktree treats as a chat not started.
std::string Chiefs::chatDir(const std::string& thread_id, const std::string& work_dir) const {
  std::string dir = p_.dir_of ? p_.dir_of(thread_id) : "";
  return dir.empty() ? work_dir : dir;
}

}  // namespace varnel::runner
