// Turns from start to finish: the thread commands a thread's queue runs
// (start, send, mode, model, reply, interrupt, stop, restart), the launch
// of an agent through the agent contract, and each agent's event pump,
// which streams its events and moves the thread through working, waiting,
// idle and failed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/chief_chats.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"
#include "internal/host/transcripts.h"
#include "internal/host/turn_records.h"
#include "internal/host/workers.h"
#include "internal/link/provider.h"
#include "internal/link/secrets.h"
#include "internal/turns/secrets.h"

namespace varnel::runner {

// What the turns need of the runner's options; InstallTurns fills it.
struct TurnOptions {
  std::string Name;
  std::string FolderHelp;
  std::string HubURL;
  std::string Token;  // never logged
  EnvList Env;
  Duration Coalesce{0};
  // How long an agent may keep background jobs after its turn; zero or less
  // stands for 2 hours.
  Duration BackgroundKeep{0};
  const Clock* Now = nullptr;
  std::shared_ptr<Logger> Log;
  std::string Git = "git";
  std::map<std::string, std::shared_ptr<agent::Runner>> Agents;
  // The generic ACP adapter for a catalog entry of kind "acp" and the tools
  // folder; unset: such providers cannot run.
  std::function<std::shared_ptr<agent::Runner>(const link::ProviderEntry&, const std::string& tools)> Acp;
  std::string Tools;
  std::function<McpGrants(const std::string& thread_id, const std::string& person)> ExtraMCP;
  // Names sessions from their first message; unset: naming is off.
  NamerFunc Namer;
  std::function<void(const std::string& thread_id)> OnStop;
  std::shared_ptr<StateFile> State;
  std::shared_ptr<Terminals> Terms;
  std::shared_ptr<WorktreeMaker> Worktrees;
  std::shared_ptr<Programs> ProgramRecord;
  std::shared_ptr<SetupActions> Setup;
  std::shared_ptr<Transcripts> Moves;
  // Chief chats' turns and resumed transcripts; unset: a chief turn starts
  // as any start and nothing is prepared for a resume.
  std::shared_ptr<ChiefChats> Chiefs;
  // Prepares starts inside hub projects; unset: they work in their folder.
  std::shared_ptr<ProjectStarter> Projects;
  // Marks a guest session's folder for git; unset: nothing is marked.
  std::function<void(const std::string& folder)> MarkGuest;
  // The state file, whose folder a guest session may not reach.
  std::string StatePath;
  AgentGitEnvFunc AgentGitEnv;
  // The git work's side of a turn: the markers and writers of its restore
  // points, and a reclaimed thread's worktrees made again before its next
  // message. Unset: a marker always opens, points are written before the
  // turn goes on, and there is nothing to make. Not owned: the runner that
  // makes the turns keeps it, and it holds the turns in turn.
  TurnGit* GitWork = nullptr;
};

// The fixed prompt block of a session whose branch is renamed after it
// starts.
std::string branchBlock();
// Joins the parts that are not blank with an empty line, trimmed.
std::string joinPrompt(const std::vector<std::string>& parts);
// The reason shown when an agent ended badly.
std::string exitReason(std::string_view text);
// Cuts an output longer than `limit` bytes on a UTF-8 boundary and says how
// much was left out.
std::string cutOutput(std::string output, size_t limit);

class Turns : public Threads, public std::enable_shared_from_this<Turns> {
 public:
  static constexpr size_t kOutputLimit = 262144;

  static std::shared_ptr<Turns> New(TurnOptions options);
  ~Turns() override;

  // Runs one queued thread command.
  void command(Host& host, const Context& ctx, const Frame& frame);

  // Threads.
  std::vector<std::string> alive() override;
  bool isAlive(const std::string& thread_id) override;
  void stopAll() override;
  std::map<std::string, std::string> workDirs() override;
  bool isBusy(const std::string& thread_id) override;
  void stop(const std::string& thread_id) override;
  bool stopWithin(const std::string& thread_id, Duration wait) override;
  int pumps() override;

  // Answers a "secret" request: the value joins the thread's context and is
  // written to the thread's secrets folder.
  Response putSecret(const Frame& request) override;
  bool readOnly(const std::string& thread_id) override;
  std::map<std::string, std::string> repoDirs(const std::string& thread_id) override;
  Response steerNow(const Context& ctx, const std::string& thread_id, const std::string& id) override;
  Response stopTask(const Context& ctx, const std::string& thread_id, const std::string& task_id) override;

  // The secrets of the thread's kept context (its terminals get them).
  link::Secrets secrets(const std::string& thread_id) VARNEL_EXCLUDES(mu_);

  // The thread's kept provider runtime for its helper runs.
  std::optional<link::ProviderRuntime> threadRuntime(const std::string& thread_id);

  // The snapshot tree of the thread's repository `repo` ("" for its own
  // folder) when its last turn began, for a diff of that turn; nullopt when
  // none is known, "" when that snapshot failed.
  std::optional<std::string> turnBase(const std::string& thread_id, const std::string& repo) override
      VARNEL_EXCLUDES(mu_);

 private:
  explicit Turns(TurnOptions options);

  // One running agent session of a hub thread, made only by launch.
  struct Thread {
    std::string id;
    std::string dir;
    std::shared_ptr<agent::Session> sess;
    Latch done;  // closes when the pump has ended
    // The agent's background tasks still running, as its last report
    // gave them; the pump's own, kept here while it is parked.
    int background_jobs = 0;
    agent::AutoCompact auto_compact;
    std::string fallback;
    bool read_only = false;
    bool resumed = false;
    Session session;
    std::string sent_text;

    Mutex mu;
    agent::Mode mode VARNEL_GUARDED_BY(mu);
    std::string model VARNEL_GUARDED_BY(mu);
    std::string effort VARNEL_GUARDED_BY(mu);
    bool closing VARNEL_GUARDED_BY(mu) = false;
    bool busy VARNEL_GUARDED_BY(mu) = false;
    // The pump reported the agent's end as the thread's failure.
    bool failed_at_end VARNEL_GUARDED_BY(mu) = false;
    std::set<std::string> open VARNEL_GUARDED_BY(mu);
    // Messages the agent took while busy and has not yet read in: queued
    // messages by their turn id, steered ones by their id.
    struct Held {
      std::string id;
      bool steer = false;
    };
    std::vector<Held> held VARNEL_GUARDED_BY(mu);
    void hold(const std::string& message, bool steer) {
      if (message.empty()) return;
      MutexLock lock(mu);
      held.push_back(Held{message, steer});
    }
    // Removes the first entry for `message`; true when it was a queued message.
    bool unhold(const std::string& message) {
      MutexLock lock(mu);
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->id != message) continue;
        bool queued = !it->steer;
        held.erase(it);
        return queued;
      }
      return false;
    }
    // The ids of every entry, in order; the list is emptied.
    std::vector<std::string> takeHeld() {
      MutexLock lock(mu);
      std::vector<std::string> ids;
      for (const Held& h : held) ids.push_back(h.id);
      held.clear();
      return ids;
    }

    bool isClosing() {
      MutexLock lock(mu);
      return closing;
    }
    bool isBusy() {
      MutexLock lock(mu);
      return busy;
    }
    void setBusy(bool b) {
      MutexLock lock(mu);
      busy = b;
    }
    bool failedAtEnd() {
      MutexLock lock(mu);
      return failed_at_end;
    }
    // Marks the record as stopping and closes the agent session.
    void stop();
  };
  using ThreadPtr = std::shared_ptr<Thread>;

  // The thread's record while its agent runs, else null.
  ThreadPtr liveThread(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  void fail(Host& host, const std::string& thread_id, const std::string& text);
  void progress(Host& host, const std::string& thread_id, const std::string& text);
  std::string folderHelp(const std::string& folder) const;

  // True when a company command ends here because the device no longer
  // works for the company; the hub is told which turn it dropped.
  bool refusedForCompany(Host& host, const std::string& thread_id, const Session& s);
  // Switch the live session's mode or model; a refusal is logged and the
  // record keeps its old value, so the next message tries again.
  void switchMode(Host& host, const Context& ctx, Thread& t, const agent::Mode& mode);
  void switchModel(Host& host, const Context& ctx, Thread& t, const std::string& model,
                   const std::string& effort);
  // Brings an idle live session in line with a message's mode and model.
  void catchUp(Host& host, const Context& ctx, Thread& t, const Session& s);

  void start(Host& host, const Context& ctx, const std::string& thread_id, Start st);
  // Names the session from the start's first message within 20 s; a failure
  // is logged and the hub keeps its own name.
  Result<Naming> name(const Context& ctx, const std::string& thread_id, const Start& st);
  // Names a session without a worktree in the background and reports its
  // title.
  void nameLater(Host& host, const Context& ctx, const std::string& thread_id, const Start& st);
  // A start inside a hub project (git_projects_start.cc).
  void startProject(Host& host, const Context& ctx, const std::string& thread_id, const Start& st,
                    const ProjectStart& project);
  void send(Host& host, const Context& ctx, const std::string& thread_id, Send msg);
  // The message each thread holds until its compaction turn ends.
  struct AfterCompact {
    std::string turn;
    std::string text;  // with its attachments fetched and linked
    bool typed = false;
  };
  // Compacts a Claude conversation with "/compact" as a turn of its own,
  // then sends the message as the hub's turn.
  void compactThenSend(Host& host, const Context& ctx, const std::string& thread_id, Send msg, ThreadPtr t);
  std::optional<AfterCompact> takeAfterCompact(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  void keepAfterCompact(const std::string& thread_id, AfterCompact entry) VARNEL_EXCLUDES(mu_);
  // Sends the held message once the compaction turn has ended (the pump).
  void sendAfterCompact(Host& host, const ThreadPtr& t, const AfterCompact& entry);
  // A side chat: a read-only session in the folder of the thread it
  // belongs to.
  void startSide(Host& host, const Context& ctx, const std::string& thread_id, const Start& st);
  // The owner's real folder when `folder` is that folder; the error is
  // worded for people.
  Result<std::string> sideDir(const std::string& owner, const std::string& folder);
  // The login a Claude session that names none runs on, for its state;
  // `resume` when the session resumes its conversation.
  std::string runsOn(const Session& s, bool resume = false);
  void launch(Host& host, const Context& ctx, const std::string& thread_id, const std::string& dir,
              bool resume, std::string text, Session s);
  // Runs the thread's pump; true when it has ended, false when it parked
  // (resume runs it on when an event comes).
  bool pump(Host& host, const ThreadPtr& t, const std::function<void()>& resume);
  // The pump of a running agent on a worker, and what follows its end.
  void runPump(Host& host, const ThreadPtr& t, int pid, const std::shared_ptr<std::function<void()>>& finish);
  // Parks a pump with nothing to do and no deadline: its thread ends, and
  // the one waiter of every parked pump starts resume on a new worker once
  // the agent's events are ready. False when no waiter could be had; the
  // pump then waits on its own thread.
  bool park(Host& host, const ThreadPtr& t, std::function<void()> resume) VARNEL_EXCLUDES(park_mu_);
  void waitParked(Host& host) VARNEL_EXCLUDES(park_mu_);
  void restart(Host& host, const std::string& thread_id, bool force);
  void stopThread(Host& host, const std::string& thread_id);
  // Removes a read-only session's private folder once no agent of the
  // thread runs; `t` is the record just stopped, or null.
  void dropAssistDir(Host& host, const std::string& thread_id, const ThreadPtr& t);
  // Answers a queued steer request.
  void steer(Host& host, const Context& ctx, const Frame& request);
  // Whether the thread's turn (or its agent) ends within `wait`.
  bool turnEnds(const ThreadPtr& t, Duration wait);
  // The adapter for a provider id, or null.
  std::shared_ptr<agent::Runner> agentFor(const std::string& provider) const;
  // Sends the text with its turn id to an agent that takes turn ids, else
  // plainly.
  Status sendTurn(const Context& ctx, agent::Session& sess, const std::string& turn, const std::string& text);
  // Waits until the thread's agent has ended, at most `limit`.
  void waitEnded(const ThreadPtr& t, Duration limit);
  // A turn of the thread in `dir` begins: snapshots now, restore points in
  // the background (an empty turn id keeps none).
  void turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                  const std::string& turn) VARNEL_EXCLUDES(mu_);
  std::string attachText(const Context& ctx, const std::string& dir, const std::vector<Attachment>& a,
                         std::string text);

  const TurnOptions o_;
  WorkerGroup pumps_;  // one per busy agent, the parked pumps' waiter, and the restarts' waits

  // The parked pumps, each with what runs it on; taken after mu_, never
  // before, and never held while calling out.
  Mutex park_mu_;
  std::map<ThreadPtr, std::function<void()>> parked_ VARNEL_GUARDED_BY(park_mu_);
  bool park_waiter_ VARNEL_GUARDED_BY(park_mu_) = false;  // the waiter runs
  Signal parked_changed_;                                 // a pump parked

  // The main lock of the turns; never held while calling into an agent
  // session, emitting or calling back.
  Mutex mu_;
  std::map<std::string, ThreadPtr> threads_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::optional<AgentContext>> contexts_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, link::ProviderRuntime> runtimes_ VARNEL_GUARDED_BY(mu_);
  int running_pumps_ VARNEL_GUARDED_BY(mu_) = 0;
  // Each thread's turn baselines: repository name to snapshot tree.
  std::map<std::string, std::map<std::string, std::string>> baselines_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, AfterCompact> after_compact_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::runner
