// The machine's runner: one object per start of the runner. It owns the hub
// connection, the thread queues and the outbox, and reports back only
// through the callbacks of its Options and the interfaces it holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/claude/oneoff.h"
#include "internal/agent/claude/plan_api.h"
#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/git/locks.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/install_scripts.h"
#include "internal/host/module.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/reasons.h"
#include "internal/host/requests.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"
#include "internal/host/transcripts.h"
#include "internal/host/wire.h"
#include "internal/host/workers.h"
#include "internal/link/provider.h"
#include "internal/logins/gate.h"
#include "internal/runner/backoff.h"
#include "internal/runner/outbox.h"
#include "internal/runner/state_file.h"
#include "internal/runner/vitals_pace.h"

namespace varnel::agent::antigravity {
class Runner;
}  // namespace varnel::agent::antigravity

namespace varnel::net {
class WebSocket;
}

namespace varnel::runner {

class AccountBook;
class GitWork;

// The two ends of Run that the desktop acts on; returned as they are,
// never wrapped.
extern const Error kErrNotPaired;
extern const Error kErrOtherAgent;
// Run gave up after GiveUpAfter without a welcome.
extern const Error kErrGaveUp;

// "Banked resets are read by the Varnel app on the device."
extern const Error kErrResetsOnDevice;

struct Options {
  // The hub and this machine.
  std::string HubURL;
  std::string Token;  // sent as the bearer token; never logged
  std::string UserID;
  std::string Name;
  std::string OS;
  std::string Version;
  std::vector<std::string> Tags;
  // The folders agents may use, as configured at New; SetFolders replaces
  // them later (Runner::folders).
  std::vector<std::string> Folders;
  std::vector<std::string> Roots;
  std::string CloneRoot;
  bool SpareWorktrees = false;
  std::string StatePath;
  std::string SkillsDir;
  std::string Home;
  EnvList Env;
  // How a person adds a folder, in sentences.
  std::string FolderHelp;

  Duration Coalesce{0};
  Duration MinBackoff{0};
  Duration MaxBackoff{0};
  // Run gives up after so long without a welcome; 0 means never.
  Duration GiveUpAfter{0};
  // Draws the back-off's jitter; unset: the system's random generator.
  JitterFunc Jitter;
  // The clock of back-offs, keep-alive, give-up and direct-frame deadlines;
  // unset: the real clock.
  const Clock* Now = nullptr;
  std::shared_ptr<Logger> Log;

  // Plan limits: off when ReadLimits is false or NoLimits is true.
  bool ReadLimits = false;
  bool NoLimits = false;
  Duration LimitsEvery{0};  // below zero: off
  std::string LimitsShare;

  // Callbacks to the desktop.
  std::function<void(const std::string& thread_id, const State&)> OnState;
  std::function<void(bool up)> OnConnection;
  std::function<void(const Notify&)> OnNotify;
  std::function<void(bool)> OnHubNotifies;
  std::function<void(bool)> OnOpenToOthers;
  std::function<void(const std::string& thread_id)> OnStop;
  std::function<void(const std::vector<std::string>&)> OnFolders;

  // The agent adapters by provider id.
  std::map<std::string, std::shared_ptr<agent::Runner>> Agents;
  // Small Claude runs; each is off when unset. New fills the unset ones
  // with the built-in Claude Code runs when Agents is not given.
  NamerFunc Namer;
  CommitWriterFunc CommitWriter;
  SideAskerFunc SideAsker;
  // The Claude plan web API. With plan limits off New sets, when unset, a
  // client whose token lookup always fails with kErrResetsOnDevice.
  std::shared_ptr<const agent::claude::PlanAPI> ClaudeAPI;
  // Whether the device's own agent logins may be read.
  std::shared_ptr<const logins::Gate> Logins;
  // Probes the agents for hello; unset: no agents.
  std::function<std::vector<Agent>(const Context&)> Probe;
  // Lists the agents' logins; unset: none.
  std::function<std::vector<Account>(const Context&)> Accounts;
  // The app's design-frame renderer engine ("riradur"), or "".
  std::function<std::string()> FrameRenderer;
  // Whether a Chrome-family browser is found; unset: none is.
  std::function<bool()> FindChrome;
  // Serves a live view of an extra kind.
  std::function<Status(const Context&, const std::string& thread_id, const std::string& kind,
                       const std::string& target, net::WebSocket&)>
      Live;
  std::vector<std::string> LiveKinds;
  // Extra MCP servers for a session (the browser's and the devices'
  // grants), asked for with the thread id and the session's person.
  std::function<McpGrants(const std::string& thread_id, const std::string& person)> ExtraMCP;
  // Where the vendor install scripts are fetched from, from the caller's
  // settings; an address that is not a plain https URL keeps the vendor's.
  link::InstallScripts Scripts = link::DefaultInstallScripts();
  // The folder of agents installed from the ACP registry.
  std::string Tools;
  // Where the install scripts of Claude Code, Codex and Antigravity are
  // fetched from; an address that is not a plain https URL keeps the maker's.
  MakerScripts NativeScripts = DefaultMakerScripts();
  // Gives the command line that installs a provider's program in place of
  // its maker's script; the desktop sets none.
  InstallCommandFunc InstallCommand;
  // The Antigravity adapter's settings; unset: its defaults. Its login gate
  // is Logins when it has none of its own.
  std::shared_ptr<agent::antigravity::Runner> Antigravity;
  // The generic ACP adapter for a catalog entry of kind "acp"; unset: such
  // providers cannot run.
  std::function<std::shared_ptr<agent::Runner>(const link::ProviderEntry&, const std::string& tools)>
      AcpAgent;
  std::function<bool()> PortsOff;
  std::shared_ptr<DeviceHost> Devices;
  std::shared_ptr<RemoteScreen> Screen;
  std::shared_ptr<VitalsReader> Vitals;
  std::shared_ptr<DeployExecutor> Deploy;

  // Sends a file opened for a raw read to the hub: answers the request
  // (the name, the open file, a size limit, the request's "raw") and
  // uploads the bytes. Unset: the handoff module sends it.
  std::function<Response(const Context&, const Ask& request, const std::string& name, UniqueFd file,
                         size_t limit, const RawJson& raw)>
      SendRawOpen;
  // Draws an HTML frame to PNG bytes with the engine picked ("riradur" or
  // "chrome"). Unset: no frame is drawn here.
  std::function<Result<std::string>(const Context&, const std::string& engine, const std::string& html,
                                    int width, int height, bool dark)>
      DrawFrame;

  // The neighbours a turn uses; each unset has its least behaviour.
  std::shared_ptr<WorktreeMaker> Worktrees;
  // The checkout locks, shared with a worktree maker that takes them;
  // unset: the runner makes its own.
  std::shared_ptr<git::CopyLocks> GitLocks;
  std::shared_ptr<runner::Programs> ProgramRecord;
  // The configured program of each provider; the desktop sets none.
  std::map<std::string, Program> Programs;
  // The machine's logins, the hub's runtimes and the programs sessions run
  // on; New makes one from these options when unset, and without agents
  // of the caller's choosing it also serves as ProgramRecord, Probe and
  // Accounts.
  std::shared_ptr<AccountBook> Book;
  std::shared_ptr<SetupActions> Setup;
  // Conversations moving between machines; unset: chief conversations
  // are brought here by the runner's own chief chats.
  std::shared_ptr<Transcripts> Moves;
  // Writes a project start's skills; unset: none are written.
  std::shared_ptr<SkillWriter> Skills;
  // Prepares sessions started in hub projects; unset: over git when
  // GitProjects is set (New sets it with the built-in agents), else none.
  std::shared_ptr<ProjectStarter> Projects;
  bool GitProjects = false;
  // How long an agent may keep background jobs after its turn; zero or less
  // stands for 2 hours.
  Duration BackgroundKeep{0};
  std::string Git = "git";
  // Marks a guest session's folder, where git then runs without hooks,
  // credential helpers or submodules; unset: nothing is marked.
  std::function<void(const std::string& folder)> MarkGuest;
  // Gives an agent the hub's git credentials for its token; unset: none.
  AgentGitEnvFunc AgentGitEnv;

  // The rest of the runner. Unset Commands: the runner's own turns, which
  // are then also the Sessions; unset StateStore: the state file at
  // StatePath.
  CommandFunc Commands;
  // Unset: the request dispatch of requests.cc, with Handlers.
  RequestFunc Requests;
  // Request handlers by kind; each replaces the one New would put there.
  runner::Handlers Handlers;
  // Told, just before a request's handler runs, who owns that handler: the
  // registering module's name or one of the owners of requests.h. Unset:
  // nobody is told.
  std::function<void(const Frame& request, std::string_view owner)> OnRequestOwner;
  // The git operations of commit, push and merge and the remote facts.
  GitOps GitOperations;
  // The listener scan of "servers"; unset: listing is not supported.
  ServersFunc ListServers;
  // The plan and file writers of "save_plan" and "write_file".
  FileTools Files;
  std::shared_ptr<Threads> Sessions;
  std::shared_ptr<Terminals> Terms;
  std::shared_ptr<StateFile> StateStore;
  // Reads plan limits until the context ends; unset: none are read.
  std::function<void(const Context&)> LimitsLoop;
  // Takes a "vitals_pace" frame.
  std::function<void(const Frame&)> VitalsPace;
};

class MachineTools;
class Chiefs;

class Runner : public Host {
 public:
  static constexpr size_t kQueueSize = 64;
  // Thread queues are served by at most this many workers; the commands of
  // more threads wait their turn, each thread's in order.
  static constexpr int kQueueWorkers = 128;
  // At most this many threads hold queued commands; a frame for one more
  // makes the reader wait, as a full queue does.
  static constexpr size_t kQueuedThreads = 4096;
  // A queue worker ends after it found no thread to serve for this long.
  static constexpr Duration kQueueIdle = seconds(30);

  // Never fails.
  static std::unique_ptr<Runner> New(Options options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Keeps the machine connected until ctx ends, the pairing is over or the
  // give-up time passed; see hub_conn.cc.
  Status Run(const Context& ctx);
  // Closes the open hub socket with 4410 and the reason ("quit", "update").
  void Leaving(std::string_view reason);
  // Replaces the folders agents may use.
  void SetFolders(std::vector<std::string> folders);
  // Picks the frame renderer again and tells the hub.
  void RendererChanged();

  // Constant after New.
  const Options& options() const { return o_; }
  // The folders agents may use, as last configured.
  std::vector<std::string> folders() override VARNEL_EXCLUDES(mu_);
  const Clock& clock() const override { return *o_.Now; }
  Logger& log() override { return *o_.Log; }
  Outbox& outbox() { return out_; }
  const std::string& process() const { return process_; }
  bool notLent() override { return not_lent_.load(); }

  // Frame dispatch (dispatch.cc), called by the connection's reader.
  void handle(const Context& ctx, const Frame& frame);
  // False when the frame repeats the thread's last turn.
  bool ackTurn(const Frame& frame);
  // The threads hello names as running: those whose agent is alive or
  // that have a command under way.
  std::vector<std::string> runningThreads();
  bool beginCommand(const std::string& thread_id);
  void commandBusy(const std::string& thread_id, int change);
  bool idle();  // no command under way
  // No command, event pump or request worker is left.
  bool settled();

  // Reports, by the frame type's path (the outbox for all but the direct
  // types).
  template <typename T>
  void emit(std::string type, std::string thread_id, const T& value) {
    Emit(*this, std::move(type), std::move(thread_id), value);
  }
  void send(Frame frame) override;
  void sendQueued(Frame frame) override { out_.push(std::move(frame)); }
  void setState(const std::string& thread_id, State state) override;
  void stateAgain(const std::string& thread_id);
  void forgetState(const std::string& thread_id) override;
  void respond(const std::string& id, const std::string& thread_id, const Response& response) override;
  template <typename T>
  void respondWith(const std::string& id, const std::string& thread_id, const T& value) {
    Response r;
    Result<std::string> data = TryEncodeJson(value);
    if (data) {
      r.data.text = std::move(*data);
    } else {
      log().Error("runner: encode", {{"err", data.error()}});
      r.error = "The answer could not be sent.";
    }
    respond(id, thread_id, r);
  }
  void setQuiet(const std::string& thread_id) override;
  void setStarting(const std::string& thread_id, std::function<void()> cancel) override;
  void stopStarting(const std::string& thread_id);
  bool stopped() override VARNEL_EXCLUDES(mu_);
  void workEnded() override;
  Status spawn(std::function<void()> work) override;
  StateFile* stateFile() override { return o_.StateStore.get(); }
  std::function<void()> waker() override {
    return [s = settle_] { s->wake(); };
  }
  // The number of thread queue workers now running.
  int queueWorkers() const { return queue_workers_.running(); }

  std::optional<std::string> allowed(const std::string& folder) override;
  static bool within(const std::string& path, const std::vector<std::string>& folders);

  // Writes a direct frame ("vitals", "terminal_output") on the open
  // connection within 10 s; dropped when there is none.
  template <typename T>
  void sendNow(std::string type, std::string thread_id, const T& value) {
    Result<Frame> f = Encode(type, "", thread_id, "", value);
    if (f) sendFrameNow(*f);
  }
  void sendFrameNow(const Frame& frame) override;

  // Stops everything the runner runs; called when Run ends.
  void shutdown();
  void stopAll();

  // The folder rule's list (runner.cc): one change of it at a time.
  void allow(const std::string& folder) override;
  void allowAll(const std::vector<std::string>& folders) override;
  std::vector<std::string> allowedFolders() override VARNEL_EXCLUDES(mu_);
  // The read-only rule (requests.cc).
  bool isReadOnly(const std::string& thread_id) override;
  std::string cloneRoot() const override;
  Result<std::string> assistDir(const std::string& thread_id) override;

  // The module the composition made under `name`, or null; for tests that
  // reach a module of the composed runner.
  Module* module(std::string_view name) const;

 private:
  explicit Runner(Options options);
  // Fills the defaults; the turn engine it makes begins restore points
  // through this runner.
  Options complete(Options o);

  // One thread's queue; shared by the map and its worker, so a frame being
  // pushed keeps it alive while the worker ends.
  struct ThreadQueue {
    ThreadQueue(std::string thread, size_t n) : id(std::move(thread)), frames(n) {}
    const std::string id;
    Queue<Frame> frames;
    int pushing = 0;         // pushes under way; guarded by the runner's mu_
    bool scheduled = false;  // waiting in ready_ or being served; guarded by mu_
  };

  // Queues a thread command; false when no worker could be started for it.
  bool enqueue(const Context& ctx, const Frame& frame) VARNEL_EXCLUDES(mu_);
  // A queue worker: serves the threads in ready_ one after the other.
  void serveQueues() VARNEL_EXCLUDES(mu_);
  // Runs a thread's commands until its queue is empty.
  void serveThread(const std::shared_ptr<ThreadQueue>& q) VARNEL_EXCLUDES(mu_);
  // Forgets a queue that nothing waits in or is pushed to.
  void forgetQueue(const std::shared_ptr<ThreadQueue>& q) VARNEL_REQUIRES(mu_);
  void refuseCommand(const Frame& frame);
  void command(const Context& ctx, const Frame& frame);
  void queueSteer(const Context& ctx, const Frame& frame);
  void safeRequest(const Context& ctx, const Frame& frame);
  Response crashed(const Frame& frame, std::string_view what);

  // Request dispatch (requests.cc): the answer to one request; `late`
  // sends the deadline's answer of a handler that overstays it, and
  // `after` keeps the steps the handler leaves for after its answer.
  Response request(const Context& ctx, const Frame& frame, const std::function<void(Response)>& late,
                   AfterAnswer* after = nullptr);
  // A kind's handler and who registered it.
  struct OwnedHandler {
    std::string owner;
    Handler run;
  };
  const OwnedHandler& handlerOf(std::string_view kind) const;
  // Keeps a module for the runner's life, registers its kinds under its
  // name and calls its hooks from then on; in New only, the one way a kind
  // gets its handler. A kind given in Options.Handlers keeps that one; a
  // kind another module registered first keeps the first, and the clash is
  // logged, as is a kind no tier routes.
  void own(std::shared_ptr<Module> module);
  // The live tunnels and port shares, with what they need of the runner
  // (compose.cc).
  std::shared_ptr<Module> ports();
  // The folder checks.
  std::optional<std::string> allowedFor(const std::string& thread_id, const std::string& folder);
  std::optional<std::string> repoDir(const std::string& thread_id, const std::string& name);
  // The dispatch's own answers (answers.cc), the runner's own module.
  class OwnAnswers;
  std::shared_ptr<Module> ownAnswers();
  // The stand-in's refusal: "Varnel on <name> cannot do this yet. ...".
  Response notYet() const;
  // "name" and "side_chat".
  Response nameRequest(const Context& ctx, const Ask& ask);
  Response answerSide(const Context& ctx, const Ask& ask);
  void deploy(const Context& ctx, const Frame& frame);

  // Hub connection (hub_conn.cc).
  struct SessionEnd {
    bool welcomed = false;
    Error err;
  };
  SessionEnd session(const Context& ctx);
  std::vector<std::string> capabilities(const std::vector<Agent>& agents);
  // The live-view kinds hello offers.
  std::vector<std::string> liveKinds() const;
  void takeWelcome(const Context& conn_ctx, const Welcome& w);
  void keepAlive(const Context& ctx, net::WebSocket& ws);
  void vitalsLoop(const Context& ctx);
  std::int64_t trashBytes();
  void connection(bool up);
  void settle();
  std::string renderer();

  // Folders (runner.cc).
  // Removes the private folders of read-only sessions that no live agent
  // uses and that nothing changed in for 72 hours.
  void sweepAssistDirs();
  std::vector<std::string> resolve(const std::vector<std::string>& list);
  std::function<bool(const std::string&)> keep(const std::vector<std::string>& resolved,
                                               const std::vector<std::string>& configured);
  void stopOutside();

  // The git work; before o_, since completing the options makes it (the
  // turn engine and the project starter reach it).
  std::shared_ptr<GitWork> git_work_;
  // The git work as the host reaches it: the restore points a stop waits
  // for, and the private folders of read-only sessions.
  TurnGit* turn_git_ = nullptr;
  AssistFolders* assist_ = nullptr;
  // The terminals and project actions; before o_, since completing the
  // options makes them.
  std::shared_ptr<MachineTools> tools_;
  // Chief chats; before o_ for the same reason.
  std::shared_ptr<Chiefs> chiefs_;
  // Constant after construction.
  const Options o_;
  // Filled by New, then only read.
  std::map<std::string, OwnedHandler, std::less<>> handlers_;
  // The answer of a kind of the table that no module registered.
  const OwnedHandler stand_in_;
  const std::string process_;
  Outbox out_;
  std::atomic<bool> not_lent_{false};
  // Lives as long as the object: the thread queues' workers run under it.
  ScopedContext life_;
  WorkerGroup workers_;        // requests, one-off accounts listings
  WorkerGroup queue_workers_;  // one per thread with queued commands

  // The main lock. Lock order: state_mu_ before the outbox's lock. mu_ is never held while emitting, calling
  // a callback or a cancel action.
  Mutex mu_;
  std::map<std::string, std::shared_ptr<ThreadQueue>> queues_ VARNEL_GUARDED_BY(mu_);
  // The queues with commands and no worker yet, in the order they filled.
  std::deque<std::shared_ptr<ThreadQueue>> ready_ VARNEL_GUARDED_BY(mu_);
  int queue_live_ VARNEL_GUARDED_BY(mu_) = 0;  // queue workers started and not ending
  int queue_idle_ VARNEL_GUARDED_BY(mu_) = 0;  // of them, waiting for a ready queue
  std::condition_variable ready_cv_;           // ready_ grew
  std::condition_variable room_cv_;            // queues_ shrank
  std::map<std::string, int> busy_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> last_turn_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>> starting_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> configured_ VARNEL_GUARDED_BY(mu_);  // as given
  std::vector<std::string> folders_ VARNEL_GUARDED_BY(mu_);     // resolved allowed folders
  bool stopped_ VARNEL_GUARDED_BY(mu_) = false;
  bool reported_up_ VARNEL_GUARDED_BY(mu_) = false;
  std::optional<ScopedContext> live_ VARNEL_GUARDED_BY(mu_);

  // The state lock: the last state of each thread.
  Mutex state_mu_;
  std::map<std::string, State> last_state_ VARNEL_GUARDED_BY(state_mu_);

  Mutex quiet_mu_;
  std::set<std::string> quiet_ VARNEL_GUARDED_BY(quiet_mu_);

  // The open hub socket, between welcome and end.
  Mutex conn_mu_;
  std::shared_ptr<net::WebSocket> conn_ VARNEL_GUARDED_BY(conn_mu_);

  // Wakes the shutdown's wait when work ends or its time is up; shared
  // with the clock's timer, which may fire late.
  struct Settle {
    Mutex mu;
    std::condition_variable cv;
    uint64_t wakes VARNEL_GUARDED_BY(mu) = 0;
    void wake() {
      MutexLock lock(mu);
      ++wakes;
      cv.notify_all();
    }
  };
  const std::shared_ptr<Settle> settle_ = std::make_shared<Settle>();

  // Serialises allow's and allowAll's read, add and apply; taken before mu_, and held
  // while it calls out, so two project starts never apply lists that miss
  // each other's folders.
  Mutex allow_mu_;

  // The vitals pace window; it outlives connections.
  VitalsWindow vitals_;

  // The modules, in the order the composition made them; filled by New.
  // Last, so their tasks (the live tunnels among them) end before what
  // they reach.
  std::vector<std::shared_ptr<Module>> modules_;
};

// The device's name for people: the host name without a trailing ".local",
// or "My computer".
std::string Hostname();
// The same rule over a given host name.
std::string hostnameFrom(std::string name);
// The sentence for a terminal that failed to start.
std::string terminalError(const Error& err);

}  // namespace varnel::runner
