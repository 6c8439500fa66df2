#include "internal/git/run.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/random.h"

namespace varnel::git {

const std::vector<std::string> kGuestArgs = {
    "-c", "core.hooksPath=/dev/null", "-c", "credential.helper=", "-c", "submodule.recurse=false"};
const EnvList kNetVars = {"GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never"};

namespace {

constexpr std::string_view kNotRepo =
    "This folder is not in a git repository, so no worktree can be made. Start the thread in the folder "
    "itself, or run `git init` there.";
constexpr std::string_view kNotStarted = "Varnel could not start git ({}). Try again in a moment.";
constexpr std::string_view kNoAnswer = "git gave no answer within {1} s ({0}). Try again in a moment.";
constexpr std::string_view kBadAddress =
    "Varnel clones and fetches only https and ssh addresses (or the hub's own), and {} is not one. Check the "
    "repository's address on the hub.";
// How long a query of the git runner's own may take.
constexpr seconds kQueryLimit{20};

// The error of a git that could not be started: no answer of git's.
Error notStarted(const Error& why) {
  return Error::WithCause(fmt::format(fmt::runtime(kNotStarted), why.message()), kErrGitNotStarted);
}

// The commands that reach a remote. Everything else may run repository
// hooks without needing the network, so the machine's token stays away.
bool remoteSubcommand(std::string_view sub) {
  return sub == "clone" || sub == "fetch" || sub == "pull" || sub == "push" || sub == "ls-remote" ||
         sub == "submodule" || sub == "remote";
}

struct HubGit {
  HubGit(std::string p, std::string t) : prefix(std::move(p)), token(std::move(t)) {}
  const std::string prefix;
  const std::string token;
  // The gateway, started when a command first needs it; one that could
  // not start is tried again by the next command.
  Result<std::shared_ptr<HubGateway>> gateway() const {
    MutexLock lock(mu);
    if (!started) {
      Result<std::shared_ptr<HubGateway>> g = HubGateway::Start(prefix, token);
      if (!g) return g;
      started = std::move(*g);
    }
    return started;
  }

 private:
  mutable Mutex mu;
  mutable std::shared_ptr<HubGateway> started VARNEL_GUARDED_BY(mu);
};

// Lives for the process: a gateway still set at the end is never torn
// down while other statics go.
std::atomic<std::shared_ptr<const HubGit>>& hubGit() {
  static auto* value = new std::atomic<std::shared_ptr<const HubGit>>();
  return *value;
}

struct Guests {
  Mutex mu;
  std::vector<std::string> folders VARNEL_GUARDED_BY(mu);
};

Guests& guests() {
  static Guests* g = new Guests;  // lives for the process
  return *g;
}

}  // namespace

const Error kErrGitNotStarted = Error::Sentinel("git: not started");

std::string GitError::text() const {
  return fmt::format("git {}: {}: {}", fmt::join(args, " "), err.message(), stderr_text);
}

Error GitError::error() const { return Error::WithCause(text(), err); }

namespace {

// The index of the subcommand, past git's own options; args.size() when
// there is none.
size_t subcommandAt(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) return i;
  }
  return args.size();
}

}  // namespace

bool talksToRemote(const std::vector<std::string>& args) {
  const size_t at = subcommandAt(args);
  return at < args.size() && remoteSubcommand(args[at]);
}

Command gitCommand(const Context& ctx, const std::string& folder, const EnvList& extra,
                   std::vector<std::string> args) {
  Command c;
  c.dir = folder;
  EnvList env = Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  std::erase_if(
      env, [](const std::string& e) { return e.starts_with("LC_ALL=") || e.starts_with("LC_MESSAGES="); });
  env.push_back("LC_MESSAGES=C");
  c.argv = {"git"};
  if (inGuestFolder(folder)) {
    c.argv.insert(c.argv.end(), kGuestArgs.begin(), kGuestArgs.end());
    env.insert(env.end(), kNetVars.begin(), kNetVars.end());
  } else if (talksToRemote(args)) {
    Result<HubReach> reach = hubReach(ctx, folder, env, args);
    Result<EnvList> device = reach ? deviceGitEnv(ctx, folder, env, *reach, &c.pass) : Fail(reach.error());
    if (device) {
      env = std::move(*device);
    } else {
      c.refused = device.error();
    }
  }
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

Output gitInput(const Context& ctx, const std::string& folder, const EnvList& extra, std::string_view input,
                std::vector<std::string> args) {
  Command c = gitCommand(ctx, folder, extra, std::move(args));
  Output o;
  if (c.refused) {
    o.err = GitError{.args = std::move(c.args), .err = std::move(*c.refused)};
    return o;
  }
  ProcessOptions opts{.argv = c.argv, .env = c.env, .dir = c.dir, .group = ProcessGroup::kNewGroup};
  opts.error_tail = std::numeric_limits<size_t>::max() / 2;
  opts.cancel_grace = kWaitDelay;
  opts.wait_delay = kWaitDelay;
  Result<RunOutput> r = Run(ctx, std::move(opts), input, std::numeric_limits<size_t>::max() / 2);
  if (!r) {
    // Out of descriptors, processes or threads, git never ran: that is no
    // answer of git's about the folder.
    Error why = ctx.Done() ? ctx.Err().error() : notStarted(r.error());
    o.err = GitError{.args = std::move(c.args), .err = std::move(why)};
    return o;
  }
  // What git printed names the hub, never the command's capability.
  o.out = c.pass ? c.pass->Unmask(r->out) : std::move(r->out);
  if (!r->status.Ok()) {
    Error why = ctx.Done() ? ctx.Err().error() : Error(r->status.String());
    o.err = GitError{.args = std::move(c.args),
                     .err = std::move(why),
                     .stderr_text = trimSpace(c.pass ? c.pass->Unmask(r->err) : r->err),
                     .exited = !ctx.Done()};
  }
  return o;
}

Result<Output> answered(Output o) {
  if (!o.ran()) return Fail(std::move(o.err->err));
  return o;
}

Result<bool> gitAsk(const Context& ctx, const std::string& folder, std::vector<std::string> args) {
  Output o = TRY(answered(gitRun(ctx, folder, std::move(args))));
  return o.ok();
}

std::optional<std::string> realPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool inside(const std::string& path, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path p(path), f(folder);
  if (p.is_absolute() != f.is_absolute()) return false;
  const std::string rel = p.lexically_normal().lexically_relative(f.lexically_normal()).generic_string();
  if (rel.empty()) return false;
  return !(rel == ".." || rel.starts_with("../"));
}

std::string realAbove(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path clean = fs::path(path).lexically_normal();
  fs::path rest;
  for (fs::path p = clean; !p.empty(); p = p.parent_path()) {
    if (auto real = realPath(p.string())) {
      return rest.empty() ? *real : (fs::path(*real) / rest).lexically_normal().string();
    }
    if (p == p.parent_path()) break;
    rest = rest.empty() ? p.filename() : p.filename() / rest;
  }
  return path;
}

std::string lastLine(std::string_view text) {
  std::string t = trimSpace(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::vector<std::string> splitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<std::string> repoTop(const Context& ctx, const std::string& folder) {
  Output o = gitRun(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (!o.ok()) return Fail(noRepoError(o.err->err, kNotRepo));
  std::optional<std::string> real = realPath(trimSpace(o.out));
  if (!real) return Failf("{}: {}", trimSpace(o.out), std::strerror(errno));
  return *real;
}

std::optional<Error> unanswered(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* cause = e->cause();
    // The could-not-start sentence wraps the bare sentinel.
    if (cause != nullptr && cause->cause() == nullptr && cause->Is(kErrGitNotStarted)) return *e;
  }
  if (err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded)) return err;
  return std::nullopt;
}

Error saidOr(const Error& err, std::string_view sentence) {
  return unanswered(err).value_or(Error(std::string(sentence)));
}

void markGuestFolder(const std::string& folder) {
  if (folder.empty()) return;
  const std::string above = realAbove(folder);
  Guests& g = guests();
  MutexLock lock(g.mu);
  for (const std::string& f : {folder, above}) {
    if (std::find(g.folders.begin(), g.folders.end(), f) == g.folders.end()) g.folders.push_back(f);
  }
}

bool inGuestFolder(const std::string& path) {
  if (path.empty()) return false;
  std::vector<std::string> list;
  {
    Guests& g = guests();
    MutexLock lock(g.mu);
    list = g.folders;
  }
  if (list.empty()) return false;
  const std::string above = realAbove(path);
  for (const std::string& f : list) {
    if (inside(path, f) || inside(above, f)) return true;
  }
  return false;
}

std::vector<std::string> guestGit(const std::string& folder, std::vector<std::string> args) {
  if (!inGuestFolder(folder)) return args;
  std::vector<std::string> out = kGuestArgs;
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void useHubGit(std::string_view hub, std::string_view token) {
  while (hub.ends_with('/')) hub.remove_suffix(1);
  if (hub.empty() || token.empty()) {
    hubGit().store(nullptr);
    return;
  }
  hubGit().store(std::make_shared<const HubGit>(fmt::format("{}/git/", hub), std::string(token)));
}

std::string hubGitPrefix() {
  std::shared_ptr<const HubGit> h = hubGit().load();
  return h ? h->prefix : std::string();
}

// Adds configuration entries through git's environment, after any the
// environment holds already.
EnvList withConfig(EnvList env, const std::vector<std::pair<std::string, std::string>>& entries) {
  long long n = 0;
  EnvList out;
  out.reserve(env.size() + 2 * entries.size() + 1);
  for (std::string& e : env) {
    if (e.starts_with("GIT_CONFIG_COUNT=")) {
      std::string_view v = std::string_view(e).substr(17);
      long long got = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), got);
      n = (ec == std::errc() && end == v.data() + v.size() && got >= 0) ? got : 0;
      continue;
    }
    out.push_back(std::move(e));
  }
  for (const auto& [key, value] : entries) {
    out.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", n, key));
    out.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n, value));
    ++n;
  }
  out.push_back(fmt::format("GIT_CONFIG_COUNT={}", n));
  return out;
}

namespace {

// The options of clone, push and fetch (pull, ls-remote) that take their
// value as the next argument.
constexpr std::string_view kCloneValued[] = {"-o",
                                             "--origin",
                                             "-b",
                                             "--branch",
                                             "-u",
                                             "--upload-pack",
                                             "-c",
                                             "--config",
                                             "--depth",
                                             "--reference",
                                             "--reference-if-able",
                                             "--separate-git-dir",
                                             "--template",
                                             "-j",
                                             "--jobs",
                                             "--filter",
                                             "--shallow-since",
                                             "--shallow-exclude",
                                             "--server-option",
                                             "--bundle-uri"};
constexpr std::string_view kPushValued[] = {"-o", "--push-option", "--receive-pack", "--exec", "--repo"};
constexpr std::string_view kFetchValued[] = {"--depth",          "--deepen",
                                             "--upload-pack",    "-o",
                                             "--server-option",  "-j",
                                             "--jobs",           "--negotiation-tip",
                                             "--shallow-since",  "--shallow-exclude",
                                             "--refmap",         "--recurse-submodules-default",
                                             "--sort",           "-s",
                                             "--strategy",       "-X",
                                             "--strategy-option"};

// Where a subcommand's remote is named: the index of its first operand, or
// nothing. Options that take their value as the next argument are skipped
// with it.
std::optional<size_t> firstOperand(const std::vector<std::string>& args, size_t from,
                                   std::span<const std::string_view> with_value = {}) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "--end-of-options")
      return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
    if (!a.starts_with("-") || a == "-") return i;
    if (std::find(with_value.begin(), with_value.end(), a) != with_value.end()) ++i;
  }
  return std::nullopt;
}

// The address `remote` (a remote's name or an address) stands for, after
// git's own rewriting, when it is exactly one and it is the hub's; an
// error when git could not be asked.
Result<std::optional<std::string>> hubAddress(const Context& ctx, const std::string& folder,
                                              const EnvList& env, const std::string& prefix,
                                              std::string_view remote, bool push) {
  std::optional<std::string> urls;
  if (remote.empty()) {
    urls = TRY(gitQuery(ctx, folder, env, {"ls-remote", "--get-url"}));
  } else if (push) {
    urls =
        TRY(gitQuery(ctx, folder, env, {"remote", "get-url", "--push", "--all", "--", std::string(remote)}));
    // An address rather than a remote's name: a rewrite for pushes would
    // send it elsewhere, unseen here.
    if (!urls && !TRY(gitQuery(ctx, folder, env, {"config", "--get-regexp", R"(^url\..*\.pushinsteadof$)"})))
      urls = TRY(gitQuery(ctx, folder, env, {"ls-remote", "--get-url", "--", std::string(remote)}));
  } else {
    urls = TRY(gitQuery(ctx, folder, env, {"ls-remote", "--get-url", "--", std::string(remote)}));
  }
  if (!urls) return std::nullopt;
  std::vector<std::string> lines = splitOn(trimSpace(*urls));
  if (lines.size() != 1 || !lines[0].starts_with(prefix)) return std::nullopt;
  return std::move(lines[0]);
}

}  // namespace

Result<std::optional<std::string>> gitQuery(const Context& ctx, const std::string& folder, const EnvList& env,
                                            std::vector<std::string> args, NoMatch no_match) {
  args.insert(args.begin(), "git");
  const std::string asked = fmt::format("{}", fmt::join(args, " "));
  auto [limited, cancel] = WithTimeout(ctx, kQueryLimit);
  ProcessOptions opts{.argv = std::move(args), .env = env, .dir = folder, .group = ProcessGroup::kNewGroup};
  opts.cancel_grace = kWaitDelay;
  opts.wait_delay = kWaitDelay;
  Result<RunOutput> r = Run(limited, std::move(opts), {}, 1 << 16);
  const bool ended = limited.Done();
  cancel();
  if (ctx.Done()) return Fail(ctx.Err().error());
  if (!r) return Fail(notStarted(r.error()));
  if (ended) return Failf(fmt::runtime(kNoAnswer), asked, kQueryLimit.count());
  if (no_match == NoMatch::kEmpty && r->status.code == 1) return std::string();
  if (!r->status.Ok()) return std::nullopt;
  return std::move(r->out);
}

Result<std::optional<std::string>> hubFetchAddress(const Context& ctx, const std::string& folder,
                                                   const EnvList& env, std::string_view remote) {
  std::shared_ptr<const HubGit> h = hubGit().load();
  if (!h) return std::nullopt;
  return hubAddress(ctx, folder, env, h->prefix, remote, false);
}

Result<HubReach> hubReach(const Context& ctx, const std::string& folder, const EnvList& env,
                          const std::vector<std::string>& args) {
  std::shared_ptr<const HubGit> h = hubGit().load();
  if (!h) return HubReach{};
  const size_t at = subcommandAt(args);
  if (at >= args.size()) return HubReach{};
  const std::string& sub = args[at];
  // The reach of a command whose remote is the operand at `operand` (or
  // git's choice when there is none).
  auto once = [&](std::optional<size_t> operand, bool push, bool submodules = false) -> Result<HubReach> {
    const std::string remote = operand ? args[*operand] : std::string();
    std::optional<std::string> url = TRY(hubAddress(ctx, folder, env, h->prefix, remote, push));
    if (!url) return HubReach{};
    return HubReach{
        .hub = true, .url = std::move(*url), .remote = remote, .submodules = submodules, .push = push};
  };
  if (sub == "submodule") {
    // One clone or fetch per submodule.
    std::optional<size_t> verb = firstOperand(args, at + 1);
    return verb && args[*verb] == "update" ? HubReach{.hub = true, .submodules = true} : HubReach{};
  }
  if (sub == "clone") {
    std::optional<size_t> address = firstOperand(args, at + 1, kCloneValued);
    return address ? once(address, false) : HubReach{};
  }
  if (sub == "push") {
    std::optional<size_t> remote = firstOperand(args, at + 1, kPushValued);
    return remote ? once(remote, true, true) : HubReach{};
  }
  if (sub == "fetch" || sub == "pull" || sub == "ls-remote") {
    // Without a remote git uses the branch's, else origin.
    return once(firstOperand(args, at + 1, kFetchValued), false, sub != "ls-remote");
  }
  if (sub == "remote") {
    std::optional<size_t> verb = firstOperand(args, at + 1);
    if (!verb || (args[*verb] != "set-head" && args[*verb] != "show" && args[*verb] != "prune"))
      return HubReach{};
    std::optional<size_t> remote = firstOperand(args, *verb + 1);
    return remote ? once(remote, false) : HubReach{};
  }
  return HubReach{};
}

EnvList withGitAuth(EnvList env, std::string_view prefix, std::string_view token) {
  if (prefix.empty() || token.empty()) return env;
  const std::string p(prefix);
  return withConfig(std::move(env),
                    {{"credential." + p + ".helper", ""},
                     {"http." + p + ".extraHeader",
                      "Authorization: Basic " + Base64Encode(fmt::format("varnel:{}", token))}});
}

namespace {

// `url`'s path below the hub's git prefix, without a trailing "/".
std::string belowPrefix(const std::string& url, const std::string& prefix) {
  std::string path = url.substr(prefix.size());
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// A submodule's relative address ("./x", "../x") against its
// superproject's, as git resolves it.
std::string resolveRelative(std::string base, std::string_view rel) {
  while (base.ends_with('/')) base.pop_back();
  for (;;) {
    if (rel.starts_with("./")) {
      rel.remove_prefix(2);
    } else if (rel.starts_with("../")) {
      rel.remove_prefix(3);
      const size_t slash = base.rfind('/');
      if (slash != std::string::npos && slash > base.find("://") + 2) base.resize(slash);
    } else {
      break;
    }
  }
  return base + "/" + std::string(rel);
}

// The hub addresses of the repository's submodules: those its own
// configuration holds (once initialised) and those of its .gitmodules,
// their rewrites applied, each when it is exactly one address at the hub.
Result<std::vector<std::string>> submoduleHubAddresses(const Context& ctx, const std::string& folder,
                                                       const EnvList& env, const std::string& prefix) {
  std::vector<std::string> urls;
  auto collect = [&](std::vector<std::string> args) -> Status {
    std::optional<std::string> out = TRY(gitQuery(ctx, folder, env, std::move(args), NoMatch::kEmpty));
    for (const std::string& line : splitOn(out.value_or(""))) {
      const size_t space = line.find(' ');
      if (space != std::string::npos) urls.push_back(trimSpace(line.substr(space + 1)));
    }
    return OkStatus();
  };
  constexpr std::string_view kUrls = R"(^submodule\..*\.url$)";
  TRY(collect({"config", "--get-regexp", std::string(kUrls)}));
  if (std::optional<std::string> top = TRY(gitQuery(ctx, folder, env, {"rev-parse", "--show-toplevel"}))) {
    const std::string modules = trimSpace(*top) + "/.gitmodules";
    if (::access(modules.c_str(), F_OK) == 0)
      TRY(collect({"config", "--file", modules, "--get-regexp", std::string(kUrls)}));
  }
  std::vector<std::string> out;
  std::optional<std::optional<std::string>> base;  // the superproject's address, looked up once
  for (const std::string& url : urls) {
    std::string address = url;
    if (url.starts_with("./") || url.starts_with("../")) {
      if (!base) base = TRY(hubAddress(ctx, folder, env, prefix, "", false));
      if (!*base) continue;
      address = resolveRelative(**base, url);
    }
    if (std::optional<std::string> at = TRY(hubAddress(ctx, folder, env, prefix, address, false)))
      out.push_back(std::move(*at));
  }
  return out;
}

// The no-proxy list git reads from `env`, with `host` in front. git takes
// the lower-case spelling whenever the environment holds it, even empty,
// and the upper-case one only without it; curl, which reads the list git
// hands it, counts a list of exactly "*" as every host and reads "*"
// beside anything else as a host of that name, so "*" stays alone. Put
// first, `host` counts however the rest of the list is separated.
std::string withNoProxy(const EnvList& env, std::string_view host) {
  std::optional<std::string> list = EnvLookup(env, "no_proxy");
  if (!list) list = EnvLookup(env, "NO_PROXY");
  if (!list || list->empty()) return std::string(host);
  if (*list == "*") return *list;
  return fmt::format("{},{}", host, *list);
}

}  // namespace

Result<EnvList> deviceGitEnv(const Context& ctx, const std::string& folder, EnvList env,
                             const HubReach& reach, std::shared_ptr<const HubPass>* pass) {
  std::shared_ptr<const HubGit> h = hubGit().load();
  if (!h || !reach.hub || pass == nullptr) return env;
  std::set<std::string> repos;
  if (!reach.url.empty()) repos.insert(belowPrefix(reach.url, h->prefix));
  // A submodule update, and a fetch or push that recurses, reach the
  // submodules at the hub too.
  if (reach.submodules) {
    for (const std::string& url : TRY(submoduleHubAddresses(ctx, folder, env, h->prefix)))
      repos.insert(belowPrefix(url, h->prefix));
  }
  Result<std::shared_ptr<HubGateway>> gateway = h->gateway();
  if (!gateway) {
    return Fail(Error::WithCause(
        "Varnel could not open git's way to the hub, so nothing reached it. Close some programs or restart "
        "Varnel, then try again.",
        gateway.error()));
  }
  // Submodules of submodules come to light as the command clones them.
  HubGateway::Widen widen;
  if (reach.submodules) {
    // A query that cannot run widens nothing, and git's request is refused.
    widen = [folder, env, prefix = h->prefix] {
      std::set<std::string> found;
      Result<std::optional<std::string>> checked_out = gitQuery(
          Context::Background(), folder, env, {"submodule", "foreach", "--quiet", "--recursive", "pwd"});
      if (!checked_out || !*checked_out) return found;
      for (const std::string& dir : splitOn(**checked_out)) {
        if (dir.empty()) continue;
        Result<std::vector<std::string>> urls =
            submoduleHubAddresses(Context::Background(), dir, env, prefix);
        for (const std::string& url : urls.value_or(std::vector<std::string>{}))
          found.insert(belowPrefix(url, prefix));
      }
      return found;
    };
  }
  std::shared_ptr<const HubPass> opened =
      (*gateway)->Open(repos, reach.push ? HubAccess::kWrite : HubAccess::kRead, std::move(widen));
  // git goes straight to the gateway, whatever proxy a setting or the
  // environment names, and asks no credential helper or person for it;
  // every other host keeps the list git would have read. Both spellings
  // hold it, so whichever a program of git's reads first says the same.
  const std::string no_proxy = withNoProxy(env, "127.0.0.1");
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    std::erase_if(env, [name](const std::string& e) { return EnvName(e) == name; });
    env.push_back(fmt::format("{}={}", name, no_proxy));
  }
  // The capability rides in a field of git's environment, never in the
  // address, which git puts on the command lines of what it starts. git
  // follows no redirect from the gateway: it would send the field on to
  // wherever the redirect points.
  env = withConfig(std::move(env),
                   {{"url." + opened->base() + ".insteadOf", h->prefix},
                    {"credential." + opened->base() + ".helper", ""},
                    {"http." + opened->base() + ".extraHeader", "Authorization: " + opened->Credential()},
                    {"http." + opened->base() + ".followRedirects", "false"}});
  *pass = std::move(opened);
  return env;
}

EnvList agentGitEnv(EnvList env, std::string_view agent_token) {
  std::shared_ptr<const HubGit> h = hubGit().load();
  if (!h || agent_token.empty()) return env;
  return withGitAuth(std::move(env), h->prefix, agent_token);
}

EnvList netEnv(const Context& ctx, const std::string& folder) {
  EnvList env = kNetVars;
  std::optional<std::string> own = EnvLookup(Environ(), "GIT_SSH_COMMAND");
  if (own && !own->empty()) return env;
  Output o = gitRun(ctx, folder, {"config", "--get", "core.sshCommand"});
  if (!o.ok() || trimSpace(o.out).empty()) env.push_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  return env;
}

Status checkRemoteAddress(std::string_view address) {
  if (address.starts_with("-")) return Failf(fmt::runtime(kBadAddress), Quote(address));
  const std::string prefix = hubGitPrefix();
  if (!prefix.empty() && address.starts_with(prefix)) return OkStatus();
  if (address.starts_with("https://")) return OkStatus();
  if (address.starts_with("ssh://")) {
    // A user or host that begins with "-" would reach ssh as an option.
    std::string_view rest = address.substr(6);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (!authority.starts_with("-") && authority.find("@-") == std::string_view::npos) return OkStatus();
  }
  // The scp form, user@host:path; "::" would select a remote helper.
  static const RE2 scp(R"(^[A-Za-z0-9._~][A-Za-z0-9._~-]*@[A-Za-z0-9][A-Za-z0-9.-]*:[^:].*$)");
  if (address.find("::") == std::string_view::npos && RE2::FullMatch(address, scp)) return OkStatus();
  return Failf(fmt::runtime(kBadAddress), Quote(address));
}

namespace {

Result<std::vector<std::string>> remoteArgs(std::string_view command, std::string_view address,
                                            std::vector<std::string> options,
                                            std::vector<std::string> after) {
  TRY(checkRemoteAddress(address));
  std::vector<std::string> args = {std::string(command)};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.emplace_back(address);
  args.insert(args.end(), after.begin(), after.end());
  return args;
}

}  // namespace

Result<std::vector<std::string>> cloneArgs(std::string_view address, const std::string& dir,
                                           std::vector<std::string> options) {
  return remoteArgs("clone", address, std::move(options), {dir});
}

Result<std::vector<std::string>> fetchArgs(std::string_view address, std::vector<std::string> refspecs,
                                           std::vector<std::string> options) {
  return remoteArgs("fetch", address, std::move(options), std::move(refspecs));
}

std::string stripCredentials(std::string_view text) {
  static const RE2 creds(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/@\s]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, creds, R"(\1)");
  return out;
}

namespace {

std::string says(std::string_view text) {
  std::string line = trimSpace(lastLine(stripCredentials(text)));
  std::string_view v = line;
  if (v.starts_with("fatal: ")) v.remove_prefix(7);
  if (v.starts_with("error: ")) v.remove_prefix(7);
  return std::string(v);
}

}  // namespace

std::string gitSays(const GitError& err) {
  return says(err.stderr_text.empty() ? err.text() : err.stderr_text);
}
std::string gitSays(const Error& err) { return says(err.message()); }
std::string gitSays(const Failure& f) { return f.git ? gitSays(*f.git) : gitSays(f.err); }

std::string gitReason(const GitError& err) {
  if (err.stderr_text.empty()) return fmt::format("it printed nothing ({})", err.err.message());
  std::vector<std::string> lines = splitOn(stripCredentials(err.stderr_text));
  for (std::string& l : lines) l = trimSpace(l);
  for (std::string_view mark : {"fatal: ", "error: "}) {
    for (const std::string& l : lines) {
      if (l.starts_with(mark)) return l.substr(mark.size());
    }
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return fmt::format("it printed nothing ({})", err.err.message());
}
std::string gitReason(const Error& err) { return lastLine(stripCredentials(err.message())); }
std::string gitReason(const Failure& f) { return f.git ? gitReason(*f.git) : gitReason(f.err); }

}  // namespace varnel::git
