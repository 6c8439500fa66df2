// The composition of the runner: the one place that names every module.
// New fills the options' defaults (the built-in agents, the account book,
// the git seams), makes the runner, then makes the modules in order and
// registers each with one own(...) line, the request kinds it answers under
// its name; a kind given in Options.Handlers keeps that one. The dispatch's
// own answers (answers.cc) are the last module; a kind of the table that no
// module answers gets the stand-in.
#include <fmt/format.h>

#include "internal/accounts/accounts.h"
#include "internal/accounts/installs.h"
#include "internal/accounts/plan_limits.h"
#include "internal/accounts/signin.h"
#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/codex/codex.h"
#include "internal/agent/gemini/gemini.h"
#include "internal/chiefs/chiefs.h"
#include "internal/crossmachine/crossmachine.h"
#include "internal/deploys/deploys.h"
#include "internal/devicemove/hub.h"
#include "internal/devicework/devicework.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_projects.h"
#include "internal/gitwork/git_requests.h"
#include "internal/gitwork/git_work.h"
#include "internal/gitwork/git_worktrees.h"
#include "internal/handoff/handoff.h"
#include "internal/helperruns/helpers.h"
#include "internal/machine/machine_tools.h"
#include "internal/machine/mcp_requests.h"
#include "internal/machine/ports.h"
#include "internal/ports/servers.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

constexpr Duration kDefaultCoalesce = milliseconds(50);
constexpr Duration kDefaultMinBackoff = milliseconds(500);
constexpr Duration kDefaultMaxBackoff = seconds(30);
constexpr Duration kDefaultLimitsEvery = minutes(5);

// The conversation moves the turn engine calls: a chief chat's conversation
// is placed by the chief chats, and a handoff's arrival ends once its
// session is first used here. Both modules are made after the turn engine,
// so they come in later.
using HandoffSlot = std::shared_ptr<std::weak_ptr<handoff::Handoff>>;
class SessionMoves : public Transcripts {
 public:
  explicit SessionMoves(HandoffSlot slot) : handoff_(std::move(slot)) {}
  // Set once by the composition, before the runner runs.
  void useChiefs(std::shared_ptr<ChiefChats> chiefs) { chiefs_ = std::move(chiefs); }
  ChiefPlaced placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                         const Start& start) override {
    std::shared_ptr<ChiefChats> chiefs = chiefs_.lock();
    if (!chiefs) return noChiefMoves(start);
    return chiefs->placeChief(ctx, thread_id, dir, chiefTurnOf(start));
  }
  void endArrival(const std::string& thread_id) override {
    if (std::shared_ptr<handoff::Handoff> h = handoff_->lock()) h->disarmMoves(thread_id);
  }

 private:
  std::weak_ptr<ChiefChats> chiefs_;
  HandoffSlot handoff_;
};

// Whether a session runs here: a live thread, or one the state file knows.
std::function<bool(const std::string&)> runsHereOf(Runner& r) {
  return [&r](const std::string& id) {
    if (r.options().Sessions && r.options().Sessions->isAlive(id)) return true;
    StateFile* sf = r.stateFile();
    std::optional<std::string> dir = sf ? sf->dir(id) : std::nullopt;
    return dir && !dir->empty();
  };
}

// The state file as a handoff reads and changes it.
class HandoffState : public handoff::StateSeam {
 public:
  explicit HandoffState(std::shared_ptr<StateFile> file) : file_(std::move(file)) {}
  std::string dirOf(const std::string& thread_id) override {
    return file_ ? file_->dir(thread_id).value_or("") : "";
  }
  std::optional<handoff::ProjectEntry> project(const std::string& thread_id) override {
    if (!file_) return std::nullopt;
    std::optional<ProjectSession> p = file_->project(thread_id);
    if (!p) return std::nullopt;
    handoff::ProjectEntry e{.worktree = p->worktree,
                            .repos = p->repos.value_or(std::map<std::string, std::string>{})};
    for (const prompt::FolderNote& f : p->folders) e.folders.push_back({f.name, f.path, f.base});
    return e;
  }
  bool hasWorktree(const std::string& thread_id) override {
    StateRecords* s = file_ ? file_->store() : nullptr;
    return s && s->snapshot().worktrees.contains(thread_id);
  }
  void forgetThread(const std::string& thread_id) override {
    if (StateRecords* s = file_ ? file_->store() : nullptr) s->forgetThread(thread_id);
  }
  void movedInto(const std::string& thread_id, const std::string& dir, const std::string& source) override {
    StateRecords* s = file_ ? file_->store() : nullptr;
    if (!s) return;
    s->addWorktree(thread_id, dir, source);
    s->setDir(thread_id, dir);
  }
  void handOver(const std::string& thread_id, const handoff::HandedOver& h) override {
    StateRecords* s = file_ ? file_->store() : nullptr;
    if (!s) return;
    s->forgetThread(thread_id);
    if (h.project) {
      ProjectSession p{.name = h.name, .key = h.key, .worktree = true, .add_dirs = h.add_dirs};
      for (const handoff::ProjectEntry::Folder& f : h.project->folders) {
        p.folders.push_back({.name = f.name, .path = f.path, .base = f.base});
      }
      p.repos = h.project->repos;
      s->setProject(thread_id, p);
    } else if (!h.worktree.empty()) {
      s->addWorktree(thread_id, h.worktree, h.source);
    }
    s->setDir(thread_id, h.dir);
    s->unreclaim(thread_id);
  }

 private:
  std::shared_ptr<StateFile> file_;
};

// What the imports read of the account book: the agents' logins.
ImportParts importParts(std::shared_ptr<AccountBook> book) {
  return ImportParts{
      .login_home = [book]() -> Result<std::string> {
        if (!book) return Failf("there is no home folder");
        return book->home();
      },
      .claude_logins =
          [book](const std::string& home) {
            return book ? book->accountsFound(home) : std::vector<Account>{};
          },
      .codex_logins =
          [book](const std::string& home) { return book ? book->codexFound(home) : std::vector<Account>{}; }};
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
  // The turn engine and the machine tools are made with the runner, the
  // handoff module after it: they reach it through this slot.
  auto handoff_slot = std::make_shared<std::weak_ptr<handoff::Handoff>>();
  auto session_moves = std::make_shared<SessionMoves>(handoff_slot);
  if (!options.Moves) options.Moves = session_moves;
  if (!options.SendRawOpen) {
    options.SendRawOpen = [handoff_slot](const Context& ctx, const Ask& a, const std::string& name,
                                         UniqueFd file, size_t limit, const RawJson& raw) {
      std::shared_ptr<handoff::Handoff> h = handoff_slot->lock();
      if (!h) return link::Refuse("The file could not be sent.");
      return h->sendRawOpen(ctx, a, name, std::move(file), limit, raw);
    };
  }
  std::unique_ptr<Runner> r(new Runner(std::move(options)));
  if (helpers) helpers->use(r->o_.ProgramRecord, r->tools_->runtimes());
  const std::shared_ptr<AccountBook> book = r->o_.Book;
  r->git_work_->reportNames(name_reports);
  r->git_work_->use(GitParts{.Name = r->o_.Name,
                             .Home = r->o_.Home,
                             .Env = r->o_.Env,
                             .Roots = r->o_.Roots,
                             .CloneRoot = r->o_.CloneRoot,
                             .SpareWorktrees = r->o_.SpareWorktrees,
                             .Log = r->o_.Log,
                             .Now = r->o_.Now,
                             .Agents = r->o_.Agents,
                             .ProgramRecord = r->o_.ProgramRecord,
                             .CommitWriter = r->o_.CommitWriter,
                             .Sessions = r->o_.Sessions,
                             .Terms = r->o_.Terms,
                             .StateStore = r->o_.StateStore,
                             .Skills = r->o_.Skills,
                             .GitOperations = r->o_.GitOperations,
                             .LoginFolders = [book] {
                               // The folders of the Claude logins in the home folder.
                               std::vector<std::string> out;
                               if (!book) return out;
                               Result<std::string> home = book->home();
                               if (!home) return out;
                               for (const Account& login : book->accountsFound(*home))
                                 out.push_back(login.path);
                               return out;
                             }});
  // The modules, each registered with one line; a kind given in
  // Options.Handlers keeps that one.
  Runner& run = *r;
  run.own(r->git_work_);
  run.own(r->tools_);
  run.own(r->chiefs_);
  session_moves->useChiefs(r->chiefs_);
  run.own(std::make_shared<AccountRequests>(run, book, r->o_.Accounts));
  run.own(r->ports());
  run.own(std::make_shared<DeviceRequests>(run, DeviceParts{.devices = r->o_.Devices,
                                                            .hub_url = r->o_.HubURL,
                                                            .token = r->o_.Token,
                                                            .runs_here = runsHereOf(run)}));
  run.own(std::make_shared<McpRequests>(
      McpParts{.programs = r->o_.ProgramRecord, .env = r->o_.Env, .home = r->o_.Home, .clock = r->o_.Now}));
  InstallParts installs{.book = book,
                        .machine = r->o_.Name,
                        .programs = r->o_.Programs,
                        .scripts = r->o_.NativeScripts,
                        .install_command = r->o_.InstallCommand,
                        .registry = {.Tools = r->o_.Tools},
                        .clock = r->o_.Now,
                        .log = r->o_.Log};
  run.own(std::make_shared<InstallRequests>(std::move(installs)));
  run.own(std::make_shared<Deployments>(run, r->o_.Deploy, r->o_.Tags));
  // Plan limits: the store is picked once here and kept for the runner's life.
  std::shared_ptr<limits::Service> plan_limits =
      planLimits(LimitsParts{.LimitsShare = r->o_.LimitsShare,
                             .ReadLimits = r->o_.ReadLimits,
                             .NoLimits = r->o_.NoLimits,
                             .LimitsEvery = r->o_.LimitsEvery,
                             .Logins = r->o_.Logins,
                             .ClaudeAPI = r->o_.ClaudeAPI,
                             .Env = r->o_.Env,
                             .Home = r->o_.Home,
                             .Now = r->o_.Now,
                             .Log = r->o_.Log,
                             .ProgramRecord = r->o_.ProgramRecord,
                             .Book = r->o_.Book,
                             .Accounts = r->o_.Accounts},
                 [runner = r.get()](const limits::Limits& l) { runner->emit("limits", "", l); });
  *limits_slot = plan_limits;
  run.own(std::make_shared<PlanLimitRequests>(plan_limits, r->o_.Now));
  run.own(std::make_shared<SigninRequests>(SigninParts{.book = book,
                                                       .gate = r->o_.Logins,
                                                       .clock = r->o_.Now,
                                                       .log = r->o_.Log,
                                                       .antigravity = probed_antigravity,
                                                       .tools = r->o_.Tools}));
  std::set<std::string> providers;
  for (const auto& [id, agent] : r->o_.Agents) providers.insert(id);
  auto handoff = std::make_shared<handoff::Handoff>(
      run,
      handoff::HandoffParts{
          .os = r->o_.OS,
          .roots = r->o_.Roots,
          .env = r->o_.Env,
          .agents = std::move(providers),
          .programs = r->o_.ProgramRecord,
          .locks = r->o_.GitLocks,
          .threads = r->o_.Sessions,
          .terms = r->o_.Terms,
          .setup = r->o_.Setup,
          .agentFor = [agents = r->o_.Agents, acp = r->o_.AcpAgent,
                       tools = r->o_.Tools](const std::string& provider) -> std::shared_ptr<agent::Runner> {
            auto it = agents.find(provider);
            if (it != agents.end()) return it->second;
            std::optional<link::ProviderEntry> entry = link::LookupProvider(provider);
            if (entry && entry->kind == link::kKindACP && acp) return acp(*entry, tools);
            return nullptr;
          },
          .lockBusy = [git = r->git_work_](const Context& ctx,
                                           const std::string& folder) { return git->lockBusy(ctx, folder); },
          .state = std::make_shared<HandoffState>(r->o_.StateStore),
          .home = [book]() -> Result<std::string> {
            if (!book) return Failf("runner: no home folder");
            return book->home();
          },
          .cloneFor = [git = r->git_work_](const Context& ctx, const std::string& thread_id,
                                           const std::string& folder, const handoff::ProjectRepo& repo)
              -> Result<std::string> { return TRY(cloneFor(*git, ctx, thread_id, folder, repo)).path; },
          .defaultBranch = [](const Context& ctx, const std::string& top) { return defaultBranch(ctx, top); },
          .hub_url = r->o_.HubURL,
          .token = r->o_.Token,
          .submodules = [git = r->git_work_](
                            const Context& ctx, const std::string& thread_id,
                            const std::string& dir) { git->submodules(ctx, thread_id, dir); },
          .liveContext = [runner = r.get()]() -> std::optional<Context> {
            MutexLock lock(runner->mu_);
            if (!runner->live_) return std::nullopt;
            return runner->live_->ctx();
          },
          .putRaw = [hub = devicemove::Hub{.url = r->o_.HubURL, .token = r->o_.Token}](
                        const Context& ctx, const std::string& ticket, int fd, int64_t start,
                        int64_t length) { return devicemove::putRaw(ctx, hub, ticket, fd, start, length); },
          .progress = [git = r->git_work_](const std::string& thread_id,
                                           const std::string& text) { git->progress(thread_id, text); },
      });
  *handoff_slot = handoff;
  run.own(handoff);
  run.own(std::make_shared<SessionImports>(run, importParts(book)));
  run.own(std::make_shared<LinkedCalls>(run, LinkedCallParts{.home = r->o_.Home, .env = r->o_.Env}));
  // The dispatch's own answers come last.
  run.own(r->ownAnswers());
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
  git_work_ = std::make_shared<GitWork>(*this, o.GitLocks);
  turn_git_ = git_work_.get();
  assist_ = git_work_.get();
  if (!o.Projects && o.GitProjects) o.Projects = projectStarter(*git_work_);
  tools_ = std::make_shared<MachineTools>(
      *this,
      MachineParts{
          .name = o.Name,
          .home = o.Home,
          .env = o.Env,
          .skills_dir = o.SkillsDir,
          .programs = o.Programs,
          .program_record = o.ProgramRecord,
          .clock = o.Now,
          .renderer = [this] { return renderer(); },
          .send_raw_open = o.SendRawOpen,
          .draw_frame = o.DrawFrame,
          .progress = [this](const std::string& thread_id,
                             const std::string& text) { git_work_->progress(thread_id, text); },
          .repos = [this](const std::string& thread_id) -> std::optional<std::map<std::string, std::string>> {
            if (!o_.StateStore) return std::nullopt;
            std::optional<ProjectSession> p = o_.StateStore->project(thread_id);
            if (!p) return std::nullopt;
            return p->repos.value_or(std::map<std::string, std::string>{});
          }});
  if (!o.Terms) {
    tools_->make();
    o.Terms = tools_->seam();
    if (!o.Setup) o.Setup = tools_->setupSeam();
  }
  if (!o.Files.savePlan && !o.Files.saveFile) o.Files = MachineTools::files();
  chiefs_ = std::make_shared<Chiefs>(
      *this,
      ChiefParts{
          .hub_url = o.HubURL,
          .token = o.Token,
          .os = o.OS,
          .env = o.Env,
          .programs = o.ProgramRecord,
          .has_agent = [this](const std::string& provider) { return o_.Agents.contains(provider); },
          .login_home = [this]() -> Result<std::string> {
            if (!o_.Book) return Failf("there is no home folder");
            return o_.Book->home();
          },
          .claude_logins =
              [this](const std::string& home) {
                return o_.Book ? o_.Book->accountsFound(home) : std::vector<Account>{};
              },
          .dir_of =
              [this](const std::string& thread_id) {
                return o_.StateStore ? o_.StateStore->dir(thread_id).value_or("") : std::string();
              },
          .allowed_for = [this](const std::string& thread_id,
                                const std::string& folder) { return allowedFor(thread_id, folder); },
          .agent_running =
              [this](const std::string& thread_id) { return o_.Sessions && o_.Sessions->isAlive(thread_id); },
          .stop_agent =
              [this](const std::string& thread_id) {
                if (o_.Sessions) o_.Sessions->stop(thread_id);
              }});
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
        .Chiefs = chiefs_,
        .Projects = o.Projects,
        .MarkGuest = o.MarkGuest,
        .StatePath = o.StatePath,
        .AgentGitEnv = o.AgentGitEnv,
        .GitWork = git_work_.get(),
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

std::shared_ptr<Module> Runner::ports() {
  ports::TunnelOptions t;
  t.HubURL = o_.HubURL;
  t.Token = o_.Token;
  t.Name = o_.Name;
  t.PortsOff = o_.PortsOff;
  t.Log = o_.Log;
  // Tunnels live under the current run, not under one hub connection.
  t.LiveCtx = [this]() -> std::optional<Context> {
    MutexLock lock(mu_);
    if (!live_) return std::nullopt;
    return live_->ctx();
  };
  t.Kinds = [this] { return liveKinds(); };
  t.AllowedFor = [this](const std::string& thread_id, const std::string& work_dir) {
    return allowedFor(thread_id, work_dir);
  };
  t.RepoDirs = [this](const std::string& thread_id) {
    std::vector<std::string> dirs;
    if (o_.Sessions && o_.Sessions->isAlive(thread_id)) {
      for (const auto& [name, dir] : o_.Sessions->repoDirs(thread_id)) dirs.push_back(dir);
    }
    return dirs;
  };
  t.ListServers = o_.ListServers;
  if (o_.Live) t.LiveView = o_.Live;
  if (std::shared_ptr<DeviceHost> devices = o_.Devices) {
    t.DeviceStream = [devices, here = runsHereOf(*this)](const Context& ctx, const std::string& target,
                                                         net::WebSocket& ws) {
      return devicesLive(ctx, target, ws, *devices, here);
    };
  }
  if (std::shared_ptr<RemoteScreen> screen = o_.Screen) {
    t.ScreenOn = [screen] { return screen->On(); };
    t.ScreenServe = [screen](const Context& ctx, const std::string& thread_id, const RawJson& ask,
                             net::WebSocket& ws) { return screen->Serve(ctx, thread_id, ask, ws); };
  }
  t.clock = o_.Now;
  return std::make_shared<Ports>(std::move(t), o_.HubURL, o_.Token);
}

}  // namespace varnel::runner
