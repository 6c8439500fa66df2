// What the session core needs of the rest of the runner and of the other
// subsystems, as small interfaces held by Options. Each has a least
// behaviour when it is not set, so the core runs on its own; the real
// implementations plug in here without the core changing.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/git/review.h"
#include "internal/host/host.h"
#include "internal/host/requests.h"
#include "internal/host/wire.h"
#include "internal/runner/git_checkouts.h"
#include "internal/runner/project_session.h"
#include "internal/runner/turn_records.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::runner {

// Runs one thread command taken off the thread's queue ("start", "send",
// "mode", ..., and queued steer requests), on that thread's worker. Unset:
// a start or message fails with a sentence saying this machine cannot run
// sessions yet; other commands do nothing.
using CommandFunc = std::function<void(Host&, const Context&, const Frame&)>;

// Answers one request frame (not a steer) on a worker of its own; it must
// answer through Host::respond exactly once. Unset: every request gets
// "This request is not one Varnel knows.".
using RequestFunc = std::function<void(Host&, const Context&, const Frame&)>;

// MCP server entries handed to one session, by server name, with the
// action that gives them back; without grants the release does nothing.
struct McpGrants {
  std::map<std::string, RawJson> servers;
  std::function<void()> release;
};

// The live agent sessions of the runner's threads.
class Threads {
 public:
  virtual ~Threads() = default;
  // Thread ids whose agent is alive.
  virtual std::vector<std::string> alive() = 0;
  virtual bool isAlive(const std::string& thread_id) = 0;
  // Stops every thread's agent, in parallel; returns when all stopped.
  virtual void stopAll() = 0;
  // The work folder of every live thread, by thread id.
  virtual std::map<std::string, std::string> workDirs() { return {}; }
  // True while the thread's live agent works on a turn.
  virtual bool isBusy(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
  // Stops one thread's agent; returns when it stopped.
  virtual void stop(const std::string& thread_id) { (void)thread_id; }
  // The number of event pumps still running.
  virtual int pumps() { return 0; }
  // The process id of each live thread's agent that can tell it, by
  // thread id; for the sessions' part of the vitals.
  virtual std::map<std::string, int> agentPIDs() { return {}; }
  // True when the thread was marked read-only in this run.
  virtual bool readOnly(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
  // The folder of each repository of the running thread, by name.
  virtual std::map<std::string, std::string> repoDirs(const std::string& thread_id) {
    (void)thread_id;
    return {};
  }
  // The snapshot tree of the running thread's repository `repo` ("" for its
  // own folder) when its current turn began; nullopt when none is known.
  virtual std::optional<std::string> turnBase(const std::string& thread_id, const std::string& repo) {
    (void)thread_id, (void)repo;
    return std::nullopt;
  }
  // "steer_now": asks the running agent to stop its command so the steered
  // message `id` is read at once.
  virtual Response steerNow(const Context& ctx, const std::string& thread_id, const std::string& id) {
    (void)ctx, (void)thread_id, (void)id;
    return Response{.error =
                        "The agent has read this message already, or is not running a command any more."};
  }
  // "stop_task": asks the running agent to stop one background task.
  virtual Response stopTask(const Context& ctx, const std::string& thread_id, const std::string& task_id) {
    (void)ctx, (void)thread_id, (void)task_id;
    return Response{.error = "The agent is not running, so nothing of it runs in the background."};
  }
  // "secret": a value for the thread's context and its secrets folder.
  virtual Response putSecret(const Frame& frame) {
    (void)frame;
    return Response{.error = "This machine cannot keep secrets for a session yet."};
  }
};

// The machine's terminals.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // Typed input, a new size or a close for the terminal `key`.
  virtual void input(const std::string& key, const TerminalInput& in) = 0;
  // Closes the process of every terminal for which `drop` (key, folder)
  // holds.
  virtual void closeWhere(
      const std::function<bool(const std::string& key, const std::string& folder)>& drop) = 0;
  virtual void closeAll() = 0;
  // Closes the thread's session terminals and forgets what they kept.
  virtual void closeThread(const std::string& thread_id) {
    closeWhere([&](const std::string& key, const std::string&) {
      return key == thread_id || key.starts_with(thread_id + "#");
    });
  }
  // Opens the terminal `key` in `folder` (100 x 30 when a size is 0), or
  // rejoins and resizes the live one. Unset: no terminal can start.
  virtual Result<link::TerminalOpened> open(const std::string& key, const std::string& folder, int cols,
                                            int rows) {
    (void)key, (void)folder, (void)cols, (void)rows;
    return Failf("this build of Varnel has no terminals");
  }
  // The command the live terminal `key` runs now, one line; "" when it is
  // idle or not open.
  virtual std::string running(const std::string& key) {
    (void)key;
    return "";
  }
  // True while a terminal of the thread (one of its session terminals,
  // keyed by its thread id) is open and its shell has not ended.
  virtual bool openFor(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
};

// Reads the machine's vitals; the reading is the data of a "vitals" frame.
class VitalsReader {
 public:
  virtual ~VitalsReader() = default;
  virtual Result<RawJson> Read(const Context& ctx, const std::map<std::string, int>& pids) = 0;
};

// Phones and simulators of this computer.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual Result<RawJson> Do(const Context& ctx, const RawJson& op, bool local) = 0;
  virtual Status Stream(const Context& ctx, const RawJson& grant, bool local, net::WebSocket& ws) = 0;
};

// The remote screen of this computer.
class RemoteScreen {
 public:
  virtual ~RemoteScreen() = default;
  virtual bool On() = 0;
  virtual link::DesktopStatus Status() = 0;
  // Serves a viewer of the screen over `ws`; refused while it is off.
  virtual varnel::Status Serve(const Context& ctx, const std::string& text, const RawJson& ask,
                               net::WebSocket& ws) {
    (void)ctx, (void)text, (void)ask, (void)ws;
    return Failf("Remote desktop is off on this computer.");
  }
};

// Runs deployments.
class DeployExecutor {
 public:
  virtual ~DeployExecutor() = default;
  // Starts the job once per id in a worker of its own and returns at once.
  virtual void Start(const Context& ctx, const RawJson& job) = 0;
  // The recent logs of an environment's containers (a service of it, or
  // all when empty), `lines` lines (1..1000).
  virtual Result<std::string> AppLogs(const Context& ctx, const std::string& environment,
                                      const std::string& service, int lines) {
    (void)ctx, (void)environment, (void)service, (void)lines;
    return Failf("This device runs no deployments.");
  }
};

// The git operations the request dispatch answers from; each unset one is
// refused with the sentence of kNoGitOp. Errors are worded for people.
struct GitOps {
  // Stages everything in `folder` and commits it with `message`.
  std::function<Result<link::Commit>(const Context&, const std::string& folder, const std::string& message)>
      commit;
  // Pushes the current branch to origin and sets its upstream.
  std::function<Result<link::Push>(const Context&, const std::string& folder)> push;
  // Fast-forwards `base` on origin to `branch`.
  std::function<Result<link::Merged>(const Context&, const std::string& folder, const std::string& branch,
                                     const std::string& base)>
      merge;
  // The remote facts of `folder`'s checkout, written inline in the status,
  // diff, commit and push answers; unset: no origin.
  std::function<git::Remote(const Context&, const std::string& folder)> remote;
};

// The listeners whose process works inside one of the folders. Unset:
// listing is not supported here.
using ServersFunc = std::function<link::Servers(const Context&, const std::vector<std::string>& folders)>;

// The machine's small file tools for a session folder: the plan writer
// (gives the plan's path relative to the folder) and the file writer (a
// refusal Response in `error` form when it will not save).
struct FileTools {
  std::function<Result<std::string>(const std::string& folder, const RawJson& plan)> savePlan;
  std::function<std::expected<link::Saved, Response>(const std::string& folder, const RawJson& write)>
      saveFile;
};

// A session's name from its first message.
struct Naming {
  std::string title;
  std::string branch;
};

// Names a session: the context, the account, the text to name from, the
// branch rules and the title rules.
using NamerFunc =
    std::function<Result<Naming>(const Context&, const std::string& account, const std::string& text,
                                 const std::string& branch_rules, const std::string& title_rules)>;

// Per-session worktrees. Unset: a start that asks for one fails with the
// maker's own sentence for a worktree that could not be made.
class WorktreeMaker {
 public:
  virtual ~WorktreeMaker() = default;
  struct Made {
    std::string dir;     // the work folder inside the new worktree
    std::string source;  // the checkout it was made from
    std::string branch;
    std::string note;  // a progress note for the person, or ""
    // What the maker needs to undo it: the thread and the new branch's tip.
    std::string thread_id;
    std::string tip;
  };
  // Makes a worktree of `folder`'s repository for the thread on `branch`,
  // starting at `from` when that branch exists. The error is worded for
  // people.
  virtual Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                            const std::string& branch, const std::string& from) = 0;
  // Removes a worktree that was made and its new branch again.
  virtual void remove(const Made& made) = 0;
  // Takes the busy lock of the checkout at `folder` (waiting at most 10 s)
  // and gives what releases it; the error says why it was not taken. By
  // default there is nothing to take.
  virtual Result<std::function<void()>> lockBusy(const Context& ctx, const std::string& folder) {
    (void)ctx, (void)folder;
    return std::function<void()>([] {});
  }
  // The folder's current branch: "HEAD" when detached, "" without commits.
  virtual std::string branchOf(const std::string& folder) {
    (void)folder;
    return "";
  }
  // Once naming ended: renames the worktree's temporary branch to the
  // chosen one (when naming worked) and reports the title.
  virtual void named(const Context& ctx, const std::string& thread_id, const Made& made,
                     const Result<Naming>& naming) {
    (void)ctx, (void)thread_id, (void)made, (void)naming;
  }
};

// One resolved agent program.
struct Program {
  std::string binary;          // "" for the adapter's default
  std::string config_dir;      // the login's configuration folder
  bool no_config_dir = false;  // runs on the provider's default login
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string error;  // why it cannot be used, for people; "" when it can
};

// The program record: which program and login a provider runs on. Unset:
// the adapter's default program on the default login.
class Programs {
 public:
  virtual ~Programs() = default;
  virtual Program program(const std::string& provider, const std::string& account) = 0;
  // The program a resumed conversation runs on: a Claude conversation with
  // no account named runs on the login folder that holds its transcript.
  // By default the program as it is.
  virtual Program resumeProgram(Program program, const std::string& provider, const std::string& account,
                                const std::string& session_id) {
    (void)provider, (void)account, (void)session_id;
    return program;
  }
  // The program with a thread's own runtime applied. By default its binary
  // (when it names one), arguments and variables replace the program's.
  virtual Program withRuntime(Program program, const std::string& provider, const link::ProviderRuntime& rt) {
    (void)provider;
    if (!rt.binary.empty()) program.binary = rt.binary;
    program.args = rt.args;
    program.env = rt.env;
    return program;
  }
  // The account a Claude Code session that names none runs on, for its
  // state; "" for other sessions. By default the login folder of the
  // program with no account.
  virtual std::string runsOn(const std::string& provider, const std::string& account,
                             const std::string& session_id, bool resume, const std::string& resume_from) {
    (void)session_id, (void)resume, (void)resume_from;
    return provider == "claude" && account.empty() ? program("claude", "").config_dir : "";
  }
};

// Adds the hub's git credentials for an agent's own token to its
// environment (unset: the environment as it is).
using AgentGitEnvFunc = std::function<EnvList(EnvList env, const std::string& token)>;

// A repository's setup actions that run when a worktree is made. Unset:
// none run.
class SetupActions {
 public:
  virtual ~SetupActions() = default;
  // Starts those that run on creation and returns once the ones to be
  // waited for have run or ctx ended.
  virtual void onCreate(const Context& ctx, const std::string& thread_id, const std::string& dir) = 0;
  // A project start's actions (the start's `actions`, in the hub's form):
  // by default the same as onCreate.
  virtual void setup(const Context& ctx, const std::string& thread_id, const std::string& dir,
                     const RawJson& actions) {
    (void)actions;
    onCreate(ctx, thread_id, dir);
  }
};

// Writes a start's skills into a skills folder. Unset: none are written.
class SkillWriter {
 public:
  virtual ~SkillWriter() = default;
  // `skills` in the hub's form; fails when some could not be written.
  virtual Status Sync(const std::string& folder, const RawJson& skills) = 0;
};

// A start inside a hub project, as its preparation reads it.
struct ProjectStart {
  RawJson project;
  std::string repository_id;
  bool worktree = false;
  std::string branch;  // the start's branch name, maybe a temporary one
  RawJson branches;    // repository name -> the branch chosen for this start
  std::map<std::string, std::string> fork_from;
  RawJson skills;
  bool guest = false;
  bool read_only = false;
  // Set while a naming is under way: branches made before it is done
  // carry the temporary name and are renamed once it is.
  std::shared_ptr<SessionNaming> naming;
};

// Gives a session started in a hub project its project folder, clones,
// worktrees and branches before its agent starts. Unset: a project start
// works in the start's own folder.
class ProjectStarter {
 public:
  virtual ~ProjectStarter() = default;
  struct Prepared {
    std::string dir;     // the agent's working folder
    std::string branch;  // the first repository's branch
    std::vector<link::Repo> repos;
    ProjectSession session;
    bool made = false;  // at least one worktree was made
    // Takes the made worktrees back; true when everything went.
    std::function<bool()> undo;
    // The branch of each repository, for the renaming once named.
    std::vector<MadeBranch> branches;
  };
  // The error is worded for people.
  virtual Result<Prepared> prepare(const Context& ctx, const std::string& thread_id,
                                   const ProjectStart& start) = 0;
  // Ends what the start reserved; called once the start ends, on every path.
  virtual void finished(const std::string& thread_id) { (void)thread_id; }
  // Once `naming` is done, renames the temporary ones of `made` and reports
  // the title and the branches; returns at once when ctx ends first. By
  // default nothing is renamed or told.
  virtual void renameWhenNamed(const Context& ctx, const std::string& thread_id,
                               const std::shared_ptr<SessionNaming>& naming,
                               const std::vector<MadeBranch>& made) {
    (void)ctx, (void)thread_id, (void)naming, (void)made;
  }
};

// What bringing a start's chief conversation here gave.
struct ChiefPlaced {
  bool placed = false;  // the agent resumes the conversation placed
  std::string problem;  // why it could not be brought, for people; "" when nothing failed
};

// Conversations moving between machines. Unset: nothing to prepare or end,
// and a chief conversation cannot be brought here (noChiefMoves).
class Transcripts {
 public:
  virtual ~Transcripts() = default;
  // What a runner that moves no conversations answers: a start whose
  // `chief` names no package starts a new conversation, and one that names
  // a package is told it cannot be brought here.
  static ChiefPlaced noChiefMoves(const Start& start);
  // Fetches the chief conversation the start carries from the hub and puts
  // it in place for the agent working in `dir`.
  virtual ChiefPlaced placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                                 const Start& start) {
    (void)ctx, (void)thread_id, (void)dir;
    return noChiefMoves(start);
  }
  // Makes a resumed conversation's transcript ready before its agent starts.
  virtual void prepareResume(const Context& ctx, const std::string& thread_id, const std::string& provider,
                             const std::string& session_id) = 0;
  // Ends a pending handoff arrival of the thread.
  virtual void endArrival(const std::string& thread_id) = 0;
  // Places a chief turn's conversation package once its start ran.
  virtual void chiefTurnStart(const Context& ctx, const std::string& thread_id, const RawJson& start) = 0;
};

class StateStore;

// The runner's state file, as far as the session core reads it.
class StateFile {
 public:
  virtual ~StateFile() = default;
  struct Worktree {
    std::string path;    // the worktree folder
    std::string source;  // the checkout it was made from
  };
  virtual std::vector<Worktree> worktrees() = 0;
  // Forgets the sessions whose folders fail `keep`.
  virtual void forget(const std::function<bool(const std::string& path)>& keep) = 0;
  // Ends agent processes an earlier run left behind.
  virtual void endLeftovers() = 0;
  // True when this process's instance (pid and start time) is known.
  virtual bool knowsInstance() = 0;
  // Sends SIGTERM to the process groups of the agents recorded for this
  // process's instance, runs `meanwhile` (the threads stop then), and
  // kills those left once it has waited for them.
  virtual void endOwnAgents(const std::function<void()>& meanwhile) { meanwhile(); }
  // What a turn records: the thread's worktree and the folder it came
  // from, the folder it works in, and the agent process it runs.
  virtual void addWorktree(const std::string& thread_id, const std::string& dir, const std::string& source) {
    (void)thread_id, (void)dir, (void)source;
  }
  virtual void setDir(const std::string& thread_id, const std::string& dir) { (void)thread_id, (void)dir; }
  virtual void setAgent(const std::string& thread_id, int pid, bool group) {
    (void)thread_id, (void)pid, (void)group;
  }
  // Clears the thread's agent record when it names `pid`.
  virtual void clearAgent(const std::string& thread_id, int pid) { (void)thread_id, (void)pid; }
  // The folder recorded for the thread, when there is one.
  virtual std::optional<std::string> dir(const std::string& thread_id) {
    (void)thread_id;
    return std::nullopt;
  }
  // Records the thread's project session.
  virtual void setProject(const std::string& thread_id, const ProjectSession& project) {
    (void)thread_id, (void)project;
  }
  // A copy of the thread's project session, when one is recorded.
  virtual std::optional<ProjectSession> project(const std::string& thread_id) {
    (void)thread_id;
    return std::nullopt;
  }
  // True when worktrees of the thread were removed to save space.
  virtual bool reclaimed(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
  // The file itself, for the git side's worktrees, reclaiming and trash;
  // null where there is none.
  virtual StateStore* store() { return nullptr; }
};

}  // namespace varnel::runner
