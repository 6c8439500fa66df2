#include "internal/runner/runner.h"

#include "internal/ports/live.h"
#include "internal/ports/servers.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/codex/codex.h"
#include "internal/agent/gemini/gemini.h"
#include "internal/base/random.h"
#include "internal/base/wait.h"
#include "internal/git/run.h"
#include "internal/runner/attachments.h"
#include "internal/runner/git_assist.h"
#include "internal/runner/git_clones.h"
#include "internal/runner/git_graph.h"
#include "internal/runner/git_points.h"
#include "internal/runner/git_projects.h"
#include "internal/runner/git_reclaim.h"
#include "internal/runner/git_requests.h"
#include "internal/runner/git_review.h"
#include "internal/runner/git_rewind.h"
#include "internal/runner/git_trash.h"
#include "internal/runner/git_worktrees.h"
#include "internal/runner/helpers.h"
#include "internal/runner/mcp_requests.h"
#include "internal/runner/plan_limits.h"
#include "internal/runner/signin.h"
#include "internal/runner/state_file.h"
#include "internal/runner/turns.h"

namespace varnel::runner {

const Error kErrNotPaired = Error::Sentinel(
    "This machine is not paired with Varnel any more (it was removed, or its owner left). Pair it "
    "again with a new code from Varnel.");
const Error kErrOtherAgent = Error::Sentinel(
    "Another varnel-agent connected with this machine's token, so this one stopped. Run only one "
    "per machine.");
const Error kErrResetsOnDevice = Error::Sentinel("Banked resets are read by the Varnel app on the device.");
const Error kErrGaveUp =
    Error::Sentinel("The hub could not be reached for a long time, so this varnel-agent stopped.");

namespace {

constexpr Duration kDefaultCoalesce = milliseconds(50);
constexpr Duration kDefaultMinBackoff = milliseconds(500);
constexpr Duration kDefaultMaxBackoff = seconds(30);
constexpr Duration kShutdownWait = seconds(10);
constexpr Duration kDefaultLimitsEvery = minutes(5);
// A read-only session's private folder untouched this long is removed.
constexpr Duration kShutdownPoll = seconds(1);
constexpr std::string_view kFolderRemoved =
    "Its folder was removed from the folders Varnel may use on {}, so its agent was stopped. {}, then send a "
    "message to go on.";
constexpr std::string_view kAddFolderHelp = "Add it there with `varnel-agent folders add {}`";

using git::inside;
using git::realPath;

// The absolute path with its longest existing leading part resolved.
std::string likelyPath(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  abs = abs.lexically_normal();
  std::filesystem::path rest;
  for (std::filesystem::path p = abs; !p.empty(); p = p.parent_path()) {
    if (auto real = realPath(p.string()))
      return (std::filesystem::path(*real) / rest).lexically_normal().string();
    if (p == p.parent_path()) break;
    rest = p.filename() / rest;
  }
  return abs.string();
}

}  // namespace

std::unique_ptr<Runner> Runner::New(Options options) {
  std::shared_ptr<NameReports> name_reports;
  // Without agents of its own choosing, the runner drives Claude Code and
  // Codex with the adapters' default settings.
  const bool desktop = options.Agents.empty();
  std::shared_ptr<agent::antigravity::Runner> probed_antigravity;  // the probe asks it about itself
  std::shared_ptr<HelperPrograms> helpers;
  if (desktop) {
    options.Agents["claude"] = std::make_shared<agent::claude::Runner>();
    options.Agents["codex"] = std::make_shared<agent::codex::Runner>();
    options.Agents["gemini"] = std::make_shared<agent::gemini::Runner>();
    auto antigravity =
        options.Antigravity ? options.Antigravity : std::make_shared<agent::antigravity::Runner>();
    if (!antigravity->Logins) antigravity->Logins = options.Logins;
    options.Agents["antigravity"] = antigravity;
    probed_antigravity = antigravity;
    for (const auto& row : link::BuiltinProviders()) {
      if (row.kind != link::kKindACP) continue;
      auto acp = std::make_shared<agent::acpagent::Runner>();
      acp->Entry = row;
      acp->Tools = options.Tools;
      options.Agents[row.id] = std::move(acp);
    }
    if (!options.AcpAgent) {
      options.AcpAgent = [](const link::ProviderEntry& entry, const std::string& tools) {
        auto acp = std::make_shared<agent::acpagent::Runner>();
        acp->Entry = entry;
        acp->Tools = tools;
        return std::shared_ptr<agent::Runner>(std::move(acp));
      };
    }
    // The small Claude runs learn the program record and the threads'
    // runtimes below, once those are made.
    helpers = std::make_shared<HelperPrograms>(options.Env.empty() ? Environ() : options.Env);
    if (!options.Namer) options.Namer = haikuName(helpers);
    if (!options.CommitWriter) options.CommitWriter = haikuCommit(helpers);
    if (!options.SideAsker) options.SideAsker = forkSide(helpers);
    // Worktrees, guest folders and the agents' hub credentials through git.
    if (!options.GitLocks) options.GitLocks = std::make_shared<git::CopyLocks>();
    if (!options.Worktrees) {
      name_reports = std::make_shared<NameReports>();
      options.Worktrees = GitWorktrees(options.GitLocks, options.Now, name_reports, options.Log);
    }
    options.GitProjects = true;
    if (!options.MarkGuest)
      options.MarkGuest = [](const std::string& folder) { git::markGuestFolder(folder); };
    if (!options.AgentGitEnv) {
      options.AgentGitEnv = [](EnvList given, const std::string& token) {
        return git::agentGitEnv(std::move(given), token);
      };
    }
  }
  // The logins and programs: the desktop's runner lists and probes them
  // itself; a runner given its own agents keeps the seams it was given.
  const bool own = !options.Book;
  if (own) {
    AccountSetup setup{.Name = options.Name,
                       .Home = options.Home,
                       .Env = options.Env,
                       .Programs = options.Programs,
                       .Gate = options.Logins,
                       .Agents = options.Agents,
                       .Lister = options.Accounts,
                       .Probe = options.Probe,
                       .Tools = options.Tools};
    if (probed_antigravity) {
      setup.Parts.antigravity = [probed_antigravity](const Context& ctx, const std::string& program,
                                                     const EnvList& env) {
        return probed_antigravity->Probe(ctx, program, env);
      };
    }
    options.Book = std::make_shared<AccountBook>(std::move(setup));
  }
  if (own && desktop) {
    auto book = options.Book;
    if (!options.ProgramRecord) options.ProgramRecord = book;
    if (!options.Probe) options.Probe = [book](const Context& ctx) { return book->probe(ctx); };
    if (!options.Accounts) options.Accounts = [book](const Context& ctx) { return book->accounts(ctx); };
  }
  if ((!options.ReadLimits || options.NoLimits) && !options.ClaudeAPI) {
    auto api = std::make_shared<agent::claude::PlanAPI>();
    api->Token = [](const Context&, const agent::claude::Login&) -> Result<std::string> {
      return Fail(kErrResetsOnDevice);
    };
    options.ClaudeAPI = std::move(api);
  }
  // Commit, push and merge, and the remote facts of the git answers.
  const GitOps git_ops = GitOperations();
  GitOps& ops = options.GitOperations;
  if (!ops.commit) ops.commit = git_ops.commit;
  if (!ops.push) ops.push = git_ops.push;
  if (!ops.merge) ops.merge = git_ops.merge;
  if (!ops.remote) ops.remote = git_ops.remote;
  // Plain git commands reach the hub's git hosting as this machine.
  git::useHubGit(options.HubURL, options.Token);
  // The limits loop reads through the plan limits made below, once the
  // options are complete.
  auto limits_slot = std::make_shared<std::shared_ptr<limits::Service>>();
  if (!options.LimitsLoop) {
    options.LimitsLoop = [limits_slot](const Context& c) {
      if (*limits_slot) (*limits_slot)->Loop(c);
    };
  }
  std::unique_ptr<Runner> r(new Runner(std::move(options)));
  if (helpers) helpers->use(r->o_.ProgramRecord, r->tools_->runtimes());
  if (name_reports) {
    // A named session's title and branches reach the hub as a state frame.
    r->name_reports_ = name_reports;
    name_reports->bind([runner = r.get()](const std::string& thread_id, const State& state) {
      runner->emit("state", thread_id, state);
    });
  }
  // The real request handlers, one line per module; a kind given in
  // Options.Handlers keeps that one.
  Runner& run = *r;
  run.own("git", GitHandlers(run));
  run.own("review", ReviewHandlers(run));
  run.own("clones", cloneHandlers(run));
  run.own("machine tools", r->tools_->handlers());
  const std::shared_ptr<AccountBook> book = r->o_.Book;
  auto accounts = [book](const Context& c, const Ask& a) {
    return book->accountsRequest(c, a.frame.data.text);
  };
  run.own("accounts",
          {{"accounts", accounts},
           {"accounts_add", accounts},
           {"session_accounts",
            [book](const Context&, const Ask& a) { return book->sessionAccounts(a.frame.data.text); }},
           {"providers",
            [book](const Context&, const Ask& a) { return book->providersRequest(a.frame.data.text); }}});
  r->startPorts();
  run.own(
      "ports",
      {{"live", [rp = r.get()](const Context&,
                               const Ask& a) { return rp->tunnels_->LiveRequest(a.frame.thread_id, a.req); }},
       {"screen",
        [rp = r.get()](const Context&, const Ask& a) {
          return rp->tunnels_->ScreenRequest(a.frame.thread_id, a.req);
        }},
       {"port_shares",
        [rp = r.get()](const Context&, const Ask& a) { return rp->shares_->PortSharesRequest(a.req); }}});
  run.own("rewind", RewindHandlers(run));
  run.own("reclaim", ReclaimHandlers(run));
  run.own("graph", GraphHandlers(run));
  run.own("trash", TrashHandlers(run));
  run.own("mcp", MCPHandlers(run));
  InstallParts installs{.book = book,
                        .machine = r->o_.Name,
                        .programs = r->o_.Programs,
                        .scripts = r->o_.NativeScripts,
                        .install_command = r->o_.InstallCommand,
                        .registry = {.Tools = r->o_.Tools},
                        .clock = r->o_.Now,
                        .log = r->o_.Log};
  run.own("installs", installHandlers(std::move(installs)));
  // Plan limits: the store is picked once here and kept for the runner's life.
  std::shared_ptr<limits::Service> plan_limits =
      planLimits(r->o_, [runner = r.get()](const limits::Limits& l) { runner->emit("limits", "", l); });
  *limits_slot = plan_limits;
  run.own("plan limits", planLimitHandlers(plan_limits, r->o_.Now));
  run.own("sign-in", signinHandlers({.book = book,
                                     .gate = r->o_.Logins,
                                     .clock = r->o_.Now,
                                     .log = r->o_.Log,
                                     .antigravity = probed_antigravity,
                                     .tools = r->o_.Tools}));
  // The dispatch's own answers, then the stand-ins of every kind still
  // without a handler.
  r->fillHandlers();
  return r;
}

Options Runner::complete(Options o) {
  if (o.Coalesce <= Duration::zero()) o.Coalesce = kDefaultCoalesce;
  if (o.MinBackoff <= Duration::zero()) o.MinBackoff = kDefaultMinBackoff;
  if (o.MaxBackoff <= Duration::zero()) o.MaxBackoff = kDefaultMaxBackoff;
  if (!o.Log) o.Log = Logger::Default();
  if (o.Now == nullptr) o.Now = &RealClock();
  if (!o.Jitter) o.Jitter = RandomJitter;
  if (o.Env.empty()) o.Env = Environ();
  if (o.ReadLimits == false || o.NoLimits) {
    o.LimitsEvery = Duration(-1);
  } else if (o.LimitsEvery == Duration::zero()) {
    o.LimitsEvery = kDefaultLimitsEvery;
  }
  bool refused = false;
  o.Scripts = link::CheckedInstallScripts(link::DefaultInstallScripts(), o.Scripts, &refused);
  if (refused)
    o.Log->Warn("runner: an install script address is not a plain https address; the vendor's is used");
  if (!o.GitLocks) o.GitLocks = std::make_shared<git::CopyLocks>();
  if (!o.ListServers) {
    o.ListServers = [](const Context& ctx, const std::vector<std::string>& folders) {
      return ports::ListServers(ctx, folders);
    };
  }
  if (!o.StateStore && !o.StatePath.empty()) {
    o.StateStore = StateStore::Load(o.StatePath, {.clock = o.Now, .log = o.Log, .mark_guest = o.MarkGuest});
  }
  if (!o.Projects && o.GitProjects) o.Projects = projectStarter(*this);
  tools_->attach(*this);
  if (!o.Terms) {
    tools_->make(o);
    o.Terms = tools_->seam();
    if (!o.Setup) o.Setup = tools_->setupSeam();
  }
  if (!o.Files.savePlan && !o.Files.saveFile) o.Files = MachineTools::files();
  if (!o.Commands) {
    std::shared_ptr<Turns> turns = Turns::New(TurnOptions{
        .Name = o.Name,
        .FolderHelp = o.FolderHelp,
        .HubURL = o.HubURL,
        .Token = o.Token,
        .Env = o.Env,
        .Coalesce = o.Coalesce,
        .BackgroundKeep = o.BackgroundKeep,
        .Now = o.Now,
        .Log = o.Log,
        .Git = o.Git,
        .Agents = o.Agents,
        .Acp = o.AcpAgent,
        .Tools = o.Tools,
        .ExtraMCP = o.ExtraMCP,
        .Namer = o.Namer,
        .OnStop = o.OnStop,
        .State = o.StateStore,
        .Terms = o.Terms,
        .Worktrees = o.Worktrees,
        .ProgramRecord = o.ProgramRecord,
        .Setup = o.Setup,
        .Moves = o.Moves,
        .Projects = o.Projects,
        .CloneRoot = o.CloneRoot,
        .MarkGuest = o.MarkGuest,
        .StatePath = o.StatePath,
        .AgentGitEnv = o.AgentGitEnv,
        .BeginPoints = [this](const std::string& thread_id) { return beginPoints(thread_id); },
        .PointWriters = point_writers_,
        .RestoreWorktrees =
            [this](const Context& ctx, const std::string& thread_id) {
              return restoreWorktrees(*this, ctx, thread_id);
            },
    });
    o.Commands = [turns](Host& host, const Context& ctx, const Frame& f) { turns->command(host, ctx, f); };
    tools_->secretsFrom([weak = std::weak_ptr<Turns>(turns)](const std::string& thread_id) {
      std::shared_ptr<Turns> t = weak.lock();
      return t ? t->secrets(thread_id) : link::Secrets{};
    });
    tools_->runtimesFrom([weak = std::weak_ptr<Turns>(turns)](const std::string& thread_id) {
      std::shared_ptr<Turns> t = weak.lock();
      return t ? t->threadRuntime(thread_id) : std::nullopt;
    });
    if (!o.Sessions) o.Sessions = turns;
  }
  return o;
}

Runner::Runner(Options options)
    : o_(complete(std::move(options))),
      process_(RandomHex(16)),
      life_(WithCancel(Context::Background())),
      git_(o_.GitLocks) {
  for (const auto& [kind, handler] : o_.Handlers) {
    handlers_.emplace(kind, OwnedHandler{std::string(kGivenHandler), handler});
  }
  std::vector<std::string> resolved = resolve(o_.Folders);
  {
    MutexLock lock(mu_);
    configured_ = o_.Folders;
    folders_ = resolved;
  }
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, o_.Folders));
  sweepAssistDirs();
}

void Runner::sweepAssistDirs() {
  // The state file also forgets the read-only sessions whose folders go.
  runner::sweepAssistDirs(
      cloneRoot(), [this](const std::string& id) { return o_.Sessions && o_.Sessions->isAlive(id); },
      o_.StateStore ? o_.StateStore->store() : nullptr, clock(), log());
}

Runner::~Runner() {
  if (name_reports_) name_reports_->bind(nullptr);
  life_.Cancel();
  queue_workers_.waitAll();
  workers_.waitAll();
  // The agents' pumps report to this runner: they end before it does.
  if (o_.Sessions && o_.Sessions->pumps() > 0) shutdown();
  // The terminals report through this runner: they end before it does.
  tools_->end();
  // A writer still running past the limit is left to finish alone: it
  // reaches only what it captured, and stopAll has already warned of it.
  (void)point_writers_->JoinAll(stopWaitLimit(), clock());
  // Ending life_ stopped their git, so they end soon.
  (void)spare_refills_->JoinAll();
}

std::vector<std::string> Runner::folders() {
  MutexLock lock(mu_);
  return configured_;
}

bool Runner::stopped() {
  MutexLock lock(mu_);
  return stopped_;
}

void Runner::workEnded() { settle_->wake(); }

std::vector<std::string> Runner::resolve(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& f : list) {
    if (auto real = realPath(f)) {
      out.push_back(*real);
    } else {
      log().Warn("runner: folder left out", {{"folder", f}, {"err", std::string(std::strerror(errno))}});
    }
  }
  return out;
}

std::function<bool(const std::string&)> Runner::keep(const std::vector<std::string>& resolved,
                                                     const std::vector<std::string>& configured) {
  std::vector<std::string> likely;
  for (const std::string& f : configured) {
    if (!realPath(f)) likely.push_back(likelyPath(f));
  }
  return
      [resolved, likely](const std::string& path) { return within(path, resolved) || within(path, likely); };
}

bool Runner::within(const std::string& path, const std::vector<std::string>& folders) {
  std::string p = realPath(path).value_or(path);
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(p, f); });
}

std::optional<std::string> Runner::allowed(const std::string& folder) {
  std::optional<std::string> real = realPath(folder);
  if (!real) return std::nullopt;
  std::vector<std::string> folders;
  {
    MutexLock lock(mu_);
    folders = folders_;
  }
  if (within(*real, folders)) return real;
  if (o_.StateStore) {
    for (const StateFile::Worktree& w : o_.StateStore->worktrees()) {
      if (!w.source.empty() && within(w.source, folders) &&
          inside(*real, realPath(w.path).value_or(w.path))) {
        return real;
      }
    }
  }
  return std::nullopt;
}

void Runner::SetFolders(std::vector<std::string> folders) {
  std::vector<std::string> resolved = resolve(folders);
  {
    MutexLock lock(mu_);
    configured_ = folders;
    folders_ = resolved;
  }
  if (o_.StateStore) o_.StateStore->forget(keep(resolved, folders));
  stopOutside();
  emit("folders", "", Folders{std::move(folders)});
}

void Runner::stopOutside() {
  if (o_.Sessions) {
    for (const auto& [id, dir] : o_.Sessions->workDirs()) {
      if (allowed(dir)) continue;
      log().Info("runner: the thread's folder was removed; stopping its agent", {{"thread", id}});
      // The stop goes on either way; the wait only lets a restore point
      // being written finish first.
      (void)pointsBeingKept().wait(id, stopWaitLimit(), clock());
      o_.Sessions->stop(id);
      std::string help =
          o_.FolderHelp.empty() ? fmt::format(fmt::runtime(kAddFolderHelp), dir) : o_.FolderHelp;
      setState(id,
               State{.state = "failed", .text = fmt::format(fmt::runtime(kFolderRemoved), o_.Name, help)});
    }
  }
  if (o_.Terms) {
    o_.Terms->closeWhere([this](const std::string& key, const std::string& folder) {
      return !key.starts_with("shell:") && !allowed(folder);
    });
  }
}

void Runner::stopAll() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
  }
  // No turn begins a restore point from here on; those under way get a
  // bounded wait, so a stuck git cannot hold the stop.
  if (!pointsBeingKept().waitAll(stopWaitLimit(), clock())) log().Warn(kStoppedWhilePointKept);
  // The agents recorded for this instance get SIGTERM while the threads
  // stop; terminals close once every thread has stopped.
  auto stopThreads = [this] {
    if (o_.Sessions) o_.Sessions->stopAll();
    if (o_.Terms) o_.Terms->closeAll();
  };
  if (o_.StateStore) {
    o_.StateStore->endOwnAgents(stopThreads);
  } else {
    stopThreads();
  }
}

bool Runner::settled() {
  int pumps = o_.Sessions ? o_.Sessions->pumps() : 0;
  return pumps == 0 && idle() && workers_.running() == 0;
}

void Runner::shutdown() {
  stopAll();
  if (shares_) shares_->StopAll();
  // The wait ends when the last piece of work says it ended, or when the
  // runner's clock has run the 10 s out; a look every second of that clock
  // also catches work that ends without saying so.
  MonoTime end = clock().Now() + kShutdownWait;
  for (;;) {
    if (settled()) return;
    MonoTime now = clock().Now();
    if (now >= end) {
      log().Warn("runner: stopped with work still under way");
      return;
    }
    MutexLock lock(settle_->mu);
    uint64_t seen = settle_->wakes;
    lock.Unlock();
    if (settled()) return;
    lock.Lock();
    // Ends at the deadline too: the loop then looks again.
    (void)CondWaitUntil(Context::Background(), lock, settle_->cv, std::min(now + kShutdownPoll, end), clock(),
                        [&]() VARNEL_REQUIRES(settle_->mu) { return settle_->wakes != seen; });
  }
}

void Runner::RendererChanged() {
  emit("renderer", "", boost::json::value(boost::json::object{{"renderer", renderer()}}));
}

std::string Runner::renderer() {
  if (o_.FrameRenderer && o_.FrameRenderer() == "riradur") return "riradur";
  if (o_.FindChrome && o_.FindChrome()) return "chrome";
  return "none";
}

std::string hostnameFrom(std::string name) {
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  if (name.empty()) return "My computer";
  return name;
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "My computer";
  return hostnameFrom(buf);
}

std::string firstLine(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return "no reason given";
  return std::string(text.substr(0, text.find('\n')));
}

std::string terminalError(const Error& err) {
  return "The terminal could not start on this machine: " + firstLine(err.message());
}

}  // namespace varnel::runner
