#include "internal/accounts/accounts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/login.h"
#include "internal/agent/codex/codex.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"
#include "internal/git/run.h"
#include "internal/host/requests.h"
#include "internal/link/provider.h"

namespace varnel::runner {
namespace {

constexpr std::string_view kNoHome = "This machine's home folder could not be found.";
constexpr std::string_view kFullPath = "Give the folder's full path, for example ~/.{}-work.";
constexpr std::string_view kNoFolder = "There is no folder at {} on {}.";
constexpr std::string_view kNotFolder = "{} is not a folder.";
constexpr std::string_view kInsideHome = "Pick a folder inside your home folder ({}).";
constexpr std::string_view kNotMade = "The folder {} could not be made on {}.";
constexpr std::string_view kOneLogin = "Only Claude Code and Codex have more than one login on {}.";
constexpr std::string_view kNoClaude =
    "{} has no Claude account {} (a Claude config folder in the home folder). Pick one of its accounts on the "
    "Devices page.";
constexpr std::string_view kNoCodex =
    "{} has no Codex login {} (a Codex home folder in the home folder). Pick one of its logins in Settings › "
    "Providers.";
constexpr size_t kMaxSessions = 500;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;  // a link counts, wherever it points
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool anyOf(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (exists(dir + "/" + n)) return true;
  }
  return false;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The resolved path, or the path itself when it does not resolve.
std::string realOr(const std::string& path) { return git::realPath(path).value_or(path); }

// The value of the last entry of that name that is not empty; "" when none.
std::string lastSet(const EnvList& env, std::string_view name) {
  std::string out;
  for (const std::string& e : env) {
    if (EnvName(e) == name && e.size() > name.size() + 1) out = e.substr(name.size() + 1);
  }
  return out;
}

// A session id that a file name can hold as it is.
bool plainID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\*?[") == std::string::npos;
}

// The request keys the account handlers read. Lists are optional: a list
// that is sent empty is not the same as one that is not sent.
struct accountsAsk {
  std::string kind;
  std::string path;
  std::optional<std::vector<std::string>> account_folders;
  std::optional<std::vector<std::string>> codex_folders;
  std::optional<link::AccountAdd> account_add;
  bool with_agents = false;
  std::vector<std::string> sessions;
  std::vector<ProviderRuntime> providers;
};
VARNEL_RECORD(accountsAsk, FIELD(kind), FIELD(path), FIELD(account_folders), FIELD(codex_folders),
              FIELD(account_add), FIELD(with_agents), FIELD(sessions), FIELD(providers));

Result<accountsAsk> decodeAsk(std::string_view data) {
  return DecodeJson<accountsAsk>(data.empty() ? "{}" : data);
}

// Runs each job on a worker of its own and waits for all; a job whose
// worker cannot be made runs here.
void together(std::vector<std::function<void()>> jobs) {
  Workers w;
  for (auto& job : jobs) {
    if (!w.Start(job)) job();
  }
  (void)w.JoinAll();
}

}  // namespace

bool isConfigFolder(const std::string& dir) {
  return anyOf(dir, {"settings.json", "projects", "sessions", "history.jsonl", ".credentials.json"});
}

bool isCodexFolder(const std::string& dir) {
  return anyOf(dir, {"config.toml", "sessions", "history.jsonl", "log", "version.json"});
}

bool hasTranscript(const std::string& folder, const std::string& session_id) {
  if (!plainID(session_id)) return false;
  const std::string projects = folder + "/projects";
  for (const std::string& e : entries(projects)) {
    if (e == "." || e == "..") continue;
    if (isDir(projects + "/" + e) && exists(projects + "/" + e + "/" + session_id + ".jsonl")) return true;
  }
  return false;
}

AccountBook::AccountBook(AccountSetup setup) : s_(std::move(setup)) {}

// ---- the program record ----

Result<std::string> AccountBook::home() const {
  const std::string h = s_.Home.empty() ? HomeDir() : s_.Home;
  if (h.empty()) return Failf("runner: no home folder is known");
  auto real = git::realPath(h);
  if (!real) return Failf("runner: the home folder {} cannot be resolved", h);
  return *real;
}

EnvList AccountBook::env() const { return s_.Env.empty() ? Environ() : s_.Env; }

Program AccountBook::configured(const std::string& provider) const {
  auto it = s_.Programs.find(provider);
  return it == s_.Programs.end() ? Program{} : it->second;
}

// ---- runtimes ----

void AccountBook::setRuntimes(const std::vector<ProviderRuntime>& list) {
  std::map<std::pair<std::string, std::string>, ProviderRuntime> table;
  for (const auto& rt : list) table[{rt.provider, rt.account}] = rt;  // a later record wins
  MutexLock lock(mu_);
  runtimes_ = std::move(table);
}

std::vector<std::string> AccountBook::runtimeProviders() {
  MutexLock lock(mu_);
  std::set<std::string> ids;
  for (const auto& [key, rt] : runtimes_) ids.insert(key.first);
  return {ids.begin(), ids.end()};
}

std::optional<ProviderRuntime> AccountBook::runtimeOf(const std::string& provider,
                                                      const std::string& account) {
  MutexLock lock(mu_);
  auto it = runtimes_.find({provider, account});
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

std::string AccountBook::expandHome(const std::string& path) const {
  if (!path.starts_with("~/")) return path;
  auto h = home();
  if (!h) return path;
  return path.size() == 2 ? *h : *h + "/" + path.substr(2);
}

Program AccountBook::withRuntime(Program p, const std::string& provider, const ProviderRuntime& rt) {
  p.binary = rt.binary.empty() ? configured(provider).binary : expandHome(rt.binary);
  p.args = rt.args;
  p.env = rt.env;
  return p;
}

Program AccountBook::applyRuntime(Program p, const std::string& provider, const std::string& account) {
  auto rt = runtimeOf(provider, account);
  return rt ? withRuntime(std::move(p), provider, *rt) : p;
}

// ---- added folders ----

bool AccountBook::setAccountFolders(std::vector<std::string> list) {
  list = sortedUnique(std::move(list));
  MutexLock lock(mu_);
  const bool changed = list != added_;
  added_ = std::move(list);
  return changed;
}

std::vector<std::string> AccountBook::accountFolders() {
  MutexLock lock(mu_);
  return added_;
}

bool AccountBook::setAccountFoldersOf(const std::string& provider, std::vector<std::string> list) {
  if (provider == "claude") return setAccountFolders(std::move(list));
  list = sortedUnique(std::move(list));
  MutexLock lock(mu_);
  const bool changed = list != added_codex_;
  added_codex_ = std::move(list);
  return changed;
}

std::vector<std::string> AccountBook::accountFoldersOf(const std::string& provider) {
  if (provider == "claude") return accountFolders();
  MutexLock lock(mu_);
  return added_codex_;
}

// ---- login folders ----

Error AccountBook::noLogin(Kind kind, const std::string& id) const {
  return Error(fmt::format(fmt::runtime(kind == Kind::kClaude ? kNoClaude : kNoCodex), s_.Name, id));
}

Result<std::string> AccountBook::loginDir(Kind kind, const std::string& home, const std::string& id) {
  const bool claude = kind == Kind::kClaude;
  const std::string def = claude ? ".claude" : ".codex";
  if (id == def) return home + "/" + def;
  if (id.empty() || id.starts_with("/") || agent::claude::cleanPath(id) != id || id == "." || id == ".." ||
      id.starts_with("../")) {
    return Fail(noLogin(kind, id));
  }
  auto real = git::realPath(home + "/" + id);
  if (!real || *real == home || !git::inside(*real, home) || !isDir(*real)) return Fail(noLogin(kind, id));
  const std::string prefix = def + "-";
  if (id.find('/') == std::string::npos && id.starts_with(prefix) &&
      (claude ? isConfigFolder(*real) : isCodexFolder(*real))) {
    return *real;
  }
  const auto added = accountFoldersOf(claude ? "claude" : "codex");
  if (std::find(added.begin(), added.end(), id) != added.end()) return *real;
  return Fail(noLogin(kind, id));
}

Result<std::string> AccountBook::accountDir(const std::string& id) {
  auto h = home();
  if (!h) return Fail(noLogin(Kind::kClaude, id));
  return loginDir(Kind::kClaude, *h, id);
}

Result<std::string> AccountBook::codexDir(const std::string& id) {
  auto h = home();
  if (!h) return Fail(noLogin(Kind::kCodex, id));
  return loginDir(Kind::kCodex, *h, id);
}

std::vector<Account> AccountBook::found(Kind kind, const std::string& home) {
  const std::string provider = kind == Kind::kClaude ? "claude" : "codex";
  const std::string def = "." + provider;
  std::vector<Account> out{{.provider = provider, .id = def, .path = home + "/" + def}};
  std::set<std::string> seen;
  for (const std::string& name : entries(home)) {
    if (!name.starts_with(def + "-")) continue;
    if (auto dir = loginDir(kind, home, name)) {
      out.push_back({.provider = provider, .id = name, .path = *dir});
      seen.insert(name);
    }
  }
  for (const std::string& id : accountFoldersOf(provider)) {
    if (seen.contains(id) || id == def) continue;
    if (auto dir = loginDir(kind, home, id)) {
      out.push_back({.provider = provider, .id = id, .path = *dir, .added = true});
      seen.insert(id);
    }
  }
  std::sort(out.begin() + 1, out.end(), [](const Account& a, const Account& b) { return a.id < b.id; });
  return out;
}

std::vector<Account> AccountBook::accountsFound(const std::string& home) {
  return found(Kind::kClaude, home);
}
std::vector<Account> AccountBook::codexFound(const std::string& home) { return found(Kind::kCodex, home); }

// ---- listings with state ----

std::vector<Account> AccountBook::claudeAccounts(const Context& ctx) {
  const EnvList base = env();
  auto found_program = agent::acpagent::LookPath(base, binaryOf(configured("claude"), "claude"));
  auto h = home();
  if (!found_program || !h) return {};
  std::vector<Account> list = accountsFound(*h);
  std::string def = configured("claude").config_dir;
  if (def.empty()) {
    def = lastSet(agent::claude::Env(base, ""), "CLAUDE_CONFIG_DIR");
    if (def.empty()) def = *h + "/.claude";
  }
  def = realOr(def);
  for (Account& a : list) a.default_ = a.path == def;
  VersionCache versions(s_.RunLimit);
  std::vector<std::function<void()>> jobs;
  for (Account& entry : list) {
    jobs.push_back([this, &ctx, &base, &versions, &a = entry, program = *found_program] {
      Program p = this->program("claude", a.id);
      if (!p.error.empty()) return;
      if (auto path = agent::acpagent::LookPath(base, binaryOf(p, "claude"))) {
        std::tie(a.version, a.update) = versions.of(ctx, "claude", *path, base);
      }
      const EnvList e = agent::claude::Env(baseEnv(p, base), p.config_dir);
      auto st = agent::claude::AuthStatus(ctx, s_.Gate.get(), program, e, runOut(s_.RunLimit));
      a.plan = st ? st->subscription : "";
      a.signed_in = !st || st->signed_in;
      a.unchecked = !st;
    });
  }
  together(std::move(jobs));
  return list;
}

std::vector<Account> AccountBook::codexAccounts(const Context& ctx) {
  const EnvList base = env();
  auto h = home();
  if (!s_.Agents.contains("codex") ||
      !agent::acpagent::LookPath(base, binaryOf(configured("codex"), "codex")) || !h)
    return {};
  std::vector<Account> list = codexFound(*h);
  std::string def = configured("codex").config_dir;
  if (def.empty()) def = agent::codex::Place(base, "");
  def = realOr(def);
  for (Account& a : list) a.default_ = a.path == def;
  VersionCache versions(s_.RunLimit);
  std::vector<std::function<void()>> jobs;
  for (Account& entry : list) {
    jobs.push_back([this, &ctx, &base, &versions, &a = entry] {
      Program p = this->program("codex", a.id);
      if (!p.error.empty()) return;
      auto path = agent::acpagent::LookPath(base, binaryOf(p, "codex"));
      if (!path) return;
      std::tie(a.version, a.update) = versions.of(ctx, "codex", *path, base);
      const EnvList e = agent::codex::Env(baseEnv(p, base), p.config_dir);
      a.signed_in = a.unchecked = true;
      if (logins::Check(s_.Gate.get(), &e, agent::codex::Place(e, ""))) {
        a.unchecked = false;
        a.signed_in = run(ctx, *path, e, {"login", "status"}, s_.RunLimit).status.has_value();
      }
    });
  }
  together(std::move(jobs));
  return list;
}

std::vector<Account> AccountBook::accounts(const Context& ctx) {
  std::vector<Account> all = claudeAccounts(ctx);
  std::vector<Account> codex = codexAccounts(ctx);
  all.insert(all.end(), codex.begin(), codex.end());
  return all;
}

// ---- adding folders ----

Result<std::string> AccountBook::addIn(const std::string& typed, const std::string& shown,
                                       const std::string& home) {
  auto real = git::realPath(typed);
  if (!real) return Failf(fmt::runtime(kNoFolder), shown, s_.Name);
  if (!isDir(*real) || ::access(real->c_str(), R_OK | X_OK) != 0)
    return Failf(fmt::runtime(kNotFolder), shown);
  if (*real == home || !git::inside(*real, home)) return Failf(fmt::runtime(kInsideHome), home);
  std::string rel = std::filesystem::path(*real).lexically_relative(home).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return Failf(fmt::runtime(kInsideHome), home);
  return rel;
}

Result<std::string> AccountBook::addAccountFolder(const std::string& typed) {
  auto h = home();
  if (!h) return Failf("{}", kNoHome);
  std::string path(TrimSpace(typed));
  if (path == "~") {
    path = *h;
  } else if (path.starts_with("~/")) {
    path = *h + "/" + path.substr(2);
  }
  if (path.empty() || !path.starts_with("/")) return Failf(fmt::runtime(kFullPath), "claude");
  const std::string id = TRY(addIn(path, typed, *h));
  auto list = accountFolders();
  list.push_back(id);
  (void)setAccountFolders(std::move(list));  // whether it was new does not matter here
  return id;
}

Result<std::string> AccountBook::addLoginFolder(const std::string& provider, const std::string& typed,
                                                bool create) {
  auto row = link::LookupProvider(provider);
  if (!row || !row->multi_login) return Failf(fmt::runtime(kOneLogin), s_.Name);
  auto h = home();
  if (!h) return Failf("{}", kNoHome);
  std::string path(TrimSpace(typed));
  if (path.starts_with("~/")) path = *h + "/" + path.substr(2);
  if (path.empty() || !path.starts_with("/")) return Failf(fmt::runtime(kFullPath), provider);
  path = agent::claude::cleanPath(path);
  if (!exists(path) && create) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    auto real_parent = git::realPath(parent);
    if (!real_parent || (*real_parent != *h && !git::inside(*real_parent, *h))) {
      return Failf(fmt::runtime(kInsideHome), *h);
    }
    const std::string made = *real_parent + "/" + std::filesystem::path(path).filename().string();
    if (::mkdir(made.c_str(), 0700) != 0) return Failf(fmt::runtime(kNotMade), typed, s_.Name);
  }
  if (provider == "claude") {
    // Its sentences name the cleaned path.
    const std::string id = TRY(addIn(path, path, *h));
    auto list = accountFolders();
    list.push_back(id);
    (void)setAccountFolders(std::move(list));  // whether it was new does not matter here
    return id;
  }
  const std::string id = TRY(addIn(path, typed, *h));
  auto list = accountFoldersOf(provider);
  list.push_back(id);
  (void)setAccountFoldersOf(provider, std::move(list));  // likewise
  return id;
}

// ---- programs ----

Program AccountBook::program(const std::string& provider, const std::string& account) {
  Program p = applyRuntime(configured(provider), provider, account);
  if (account.empty()) return p;
  Result<std::string> dir = provider == "claude" ? accountDir(account)
                            : provider == "codex"
                                ? codexDir(account)
                                : Result<std::string>(Failf(fmt::runtime(kOneLogin), s_.Name));
  if (!dir) return Program{.binary = p.binary, .error = dir.error().message()};
  p.config_dir.clear();
  if (account == "." + provider) {
    p.no_config_dir = true;
  } else {
    p.config_dir = *dir;
  }
  return p;
}

Program AccountBook::resumeProgram(Program p, const std::string& provider, const std::string& account,
                                   const std::string& session_id) {
  return resumeProgramFor(
      std::move(p), {.provider = provider, .account = account, .session_id = session_id, .resume = true});
}

Program AccountBook::resumeProgramFor(Program p, const SessionLogin& s) {
  const std::string id = s.resume_from.empty() ? s.session_id : s.resume_from;
  if (!(s.resume || !s.resume_from.empty()) || s.provider != "claude" || !s.account.empty() || id.empty() ||
      !p.error.empty() || !p.config_dir.empty() || p.no_config_dir) {
    return p;
  }
  auto h = home();
  if (!h) return p;
  std::string def = lastSet(agent::claude::Env(env(), ""), "CLAUDE_CONFIG_DIR");
  if (def.empty()) def = *h + "/.claude";
  if (hasTranscript(def, id)) return p;
  for (const Account& a : accountsFound(*h)) {
    if (!hasTranscript(a.path, id)) continue;
    if (a.id == ".claude") {
      p.no_config_dir = true;
    } else {
      p.config_dir = a.path;
    }
    break;
  }
  return p;
}

std::string AccountBook::runsOn(const SessionLogin& s) {
  if (s.provider != "claude" || !s.account.empty()) return "";
  Program p = resumeProgramFor(program("claude", ""), s);
  if (!p.error.empty()) return "";
  return accountRanOn(p);
}

std::string AccountBook::accountRanOn(const Program& p) {
  auto h = home();
  if (!h) return "";
  std::string dir = lastSet(agent::claude::Env(baseEnv(p, env()), p.config_dir), "CLAUDE_CONFIG_DIR");
  if (dir.empty()) dir = *h + "/.claude";
  auto real = git::realPath(dir);
  if (!real) return "";
  for (const Account& a : accountsFound(*h)) {
    if (a.path == *real) return a.id;
  }
  return "";
}

// ---- requests ----

std::vector<Account> AccountBook::listed(const Context& ctx) {
  return s_.Lister ? s_.Lister(ctx) : accounts(ctx);
}

Response AccountBook::accountsRequest(const Context& ctx, std::string_view data) {
  auto ask = decodeAsk(data);
  if (!ask) return Response{.error = "The request could not be read."};
  link::Accounts out;
  if (ask->kind == "accounts") {
    if (ask->account_folders) (void)setAccountFolders(*ask->account_folders);  // the answer lists them anyway
    if (ask->codex_folders) (void)setAccountFoldersOf("codex", *ask->codex_folders);
  } else if (ask->account_add) {
    auto id = addLoginFolder(ask->account_add->provider, ask->account_add->path, ask->account_add->create);
    if (!id) return Response{.error = id.error().message()};
    out.added = *id;
    out.added_provider = ask->account_add->provider;
  } else {
    auto id = addAccountFolder(ask->path);
    if (!id) return Response{.error = id.error().message()};
    out.added = *id;
  }
  out.accounts = listed(ctx);
  if (ask->with_agents) {
    out.agents = probe(ctx);
    withSteers(out.agents, s_.Agents);
  }
  return Answer(out);
}

Response AccountBook::sessionAccounts(std::string_view data) {
  link::SessionAccounts out;
  auto ask = decodeAsk(data);
  auto h = home();
  if (!ask || !h) return Answer(out);
  const std::vector<Account> logins = accountsFound(*h);
  const size_t n = std::min(ask->sessions.size(), kMaxSessions);
  for (size_t i = 0; i < n; ++i) {
    const std::string& id = ask->sessions[i];
    if (!plainID(id)) continue;
    const Account* holder = nullptr;
    int holders = 0;
    for (const Account& a : logins) {
      if (hasTranscript(a.path, id)) {
        holder = &a;
        ++holders;
      }
    }
    if (holders == 1) out.accounts[id] = holder->id;
  }
  return Answer(out);
}

Response AccountBook::providersRequest(std::string_view data) {
  auto ask = decodeAsk(data);
  setRuntimes(ask ? ask->providers : std::vector<ProviderRuntime>{});
  return Done();
}

// ---- the probe ----

std::vector<Agent> AccountBook::defaultProbe(const Context& ctx) {
  // The built-in agents are probed with their configured programs; ACP
  // agents, and providers with a hub runtime of that kind, with the
  // program resolved for their default login.
  std::map<std::string, Program> programs = s_.Programs;
  std::set<std::string> acp;
  for (const auto& row : link::BuiltinProviders()) {
    if (row.kind == link::kKindACP) acp.insert(row.id);
  }
  for (const auto& id : runtimeProviders()) {
    auto row = link::LookupProvider(id);
    if (row && row->kind == link::kKindACP) acp.insert(id);
  }
  for (const auto& id : acp) programs[id] = program(id, "");
  return Probe(ctx, s_.Gate.get(), programs, s_.Env, s_.Tools, s_.Parts);
}

std::vector<Agent> AccountBook::probe(const Context& ctx) {
  std::vector<Agent> agents = s_.Probe ? s_.Probe(ctx) : defaultProbe(ctx);
  MutexLock lock(vmu_);
  for (Agent& a : agents) {
    if (a.installed && verified_.contains(a.provider)) {
      a.signed_in = true;
      a.unchecked = false;
    }
  }
  return agents;
}

void AccountBook::verifiedSignIn(const std::string& provider) {
  auto row = link::LookupProvider(provider);
  if (!row || row->kind != link::kKindACP) return;
  MutexLock lock(vmu_);
  verified_.insert(provider);
}

Handlers AccountRequests::handlers() {
  const std::shared_ptr<AccountBook> book = book_;
  auto accounts = [book](const Context& c, const Ask& a) {
    return book->accountsRequest(c, a.frame.data.text);
  };
  Handlers h;
  h["accounts"] = accounts;
  h["accounts_add"] = accounts;
  h["session_accounts"] = [book](const Context&, const Ask& a) {
    return book->sessionAccounts(a.frame.data.text);
  };
  h["providers"] = [book](const Context&, const Ask& a) { return book->providersRequest(a.frame.data.text); };
  return h;
}

void AccountRequests::welcomed(const Context& conn, const Welcome& w) {
  // Each welcome replaces the runtimes and both added folder lists.
  book_->setRuntimes(w.providers);
  const bool claude = book_->setAccountFolders(w.account_folders);
  const bool codex = book_->setAccountFoldersOf("codex", w.codex_folders);
  // The listing is one of the connection's workers and ends with it; its
  // frame holds only the accounts.
  if ((claude || codex) && lister_) {
    Status started = host_.spawn(
        [this, c = conn] { Emit(host_, "accounts", "", link::Accounts{.accounts = lister_(c)}); });
    if (!started) host_.log().Warn("runner: the accounts could not be listed", {{"err", started.error()}});
  }
}

}  // namespace varnel::runner
