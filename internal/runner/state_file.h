// The runner's state file: what must outlive the core process (worktrees
// and their sources, each thread's folder, project sessions, reclaimed
// worktrees, the agents this runner started, the trash). The memory copy is
// the truth; the file is rewritten whole after every change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/prompt/briefing.h"
#include "internal/runner/project_session.h"

namespace varnel::runner {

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

// The branch each folder of a thread's session is on, as its states'
// `ran_on` name them: its folder `dir` and the repositories of the project
// session `state` records for the thread (none without a state file).
std::map<std::string, std::string> ranOnOf(StateFile* state, const std::string& thread_id,
                                           const std::string& dir);

// A worktree removed to save space; its branch stays in its clone.
struct ReclaimedRepo {
  std::string clone;
  std::string dir;
  std::string branch;
};
VARNEL_RECORD(ReclaimedRepo, FIELD(clone), FIELD(dir), FIELD(branch));

// An agent process this runner started.
struct AgentProc {
  int pid = 0;
  std::int64_t started = 0;  // the process's start time in microseconds
  std::string runner;        // "<pid>:<start time>" of the runner that started it
  std::string boot;
  bool group = false;
  friend bool operator==(const AgentProc&, const AgentProc&) = default;
};
VARNEL_RECORD(AgentProc, FIELD(pid), FIELD(started), FIELD(runner), FIELD_OMIT(boot), FIELD_OMIT(group));

struct TrashPart {
  std::string from;
  std::string to;
  std::string clone;
  bool moved = false;
  std::vector<std::string> admins;
};
VARNEL_RECORD(TrashPart, FIELD(from), FIELD(to), FIELD_OMIT(clone), FIELD_OMIT(moved), FIELD_OMIT(admins));

struct TrashItem {
  std::string thread;
  std::string move;
  WallTime at;
  std::vector<TrashPart> parts;
  std::int64_t bytes = 0;
  bool measured = false;
};
VARNEL_RECORD(TrashItem, FIELD(thread), FIELD_OMIT(move), FIELD(at), FIELD(parts), FIELD_OMIT(bytes),
              FIELD_OMIT(measured));

// The file's one object, keys in the file's order.
struct StateData {
  std::map<std::string, std::string> worktrees;
  std::map<std::string, std::string> sources;
  std::map<std::string, std::string> dirs;
  std::map<std::string, ProjectSession> projects;
  std::map<std::string, std::vector<ReclaimedRepo>> reclaimed;
  std::map<std::string, AgentProc> agents;
  std::map<std::string, TrashItem> trash;
};
VARNEL_RECORD(StateData, FIELD(worktrees), FIELD(sources), FIELD(dirs), FIELD_OMIT(projects),
              FIELD_OMIT(reclaimed), FIELD_OMIT(agents), FIELD_OMIT(trash));

// The source folder of worktree `dir` of thread `thread_id` by the worktree
// path rule ("/p/app/.varnel/worktrees/T/web" gives "/p/app/web"); "" when
// the folder does not follow it.
std::string sourceOf(const std::string& thread_id, const std::string& dir);

// A process's instance: its pid and start time, "<pid>:<microseconds>";
// "" when the start time cannot be read. Without a pid: this process's.
std::string instanceID(int pid);
std::string instanceID();

// What loading a state file needs besides its path.
struct StateLoad {
  // Times the waits for leftover agents (the real clock when null).
  const Clock* clock = nullptr;
  // Says which leftover agents were ended (the default logger when null).
  std::shared_ptr<Logger> log;
  // Marks a folder as a guest folder, where git runs without hooks or
  // credentials; unset: nothing is marked.
  std::function<void(const std::string& folder)> mark_guest;
};

class StateStore : public StateFile {
 public:
  // Reads the file at `path` (empty: memory only); a missing or broken
  // file is no error. The folders of guest sessions are marked at once.
  static std::shared_ptr<StateStore> Load(std::string path, StateLoad with = {});

  // Writes the whole state to the file now; failures are not reported and
  // the next save tries again.
  void save() VARNEL_EXCLUDES(mu_);

  std::vector<Worktree> worktrees() override VARNEL_EXCLUDES(mu_);
  void forget(const std::function<bool(const std::string& path)>& keep) override VARNEL_EXCLUDES(mu_);
  // Ends the recorded agents of runner instances that are gone and forgets
  // their records; blocks for at most about 6 s.
  void endLeftovers() override VARNEL_EXCLUDES(mu_);
  void endOwnAgents(const std::function<void()>& meanwhile) override VARNEL_EXCLUDES(mu_);
  bool knowsInstance() override { return !instance_.empty(); }

  void addWorktree(const std::string& thread_id, const std::string& dir, const std::string& source) override
      VARNEL_EXCLUDES(mu_);
  void setDir(const std::string& thread_id, const std::string& dir) override VARNEL_EXCLUDES(mu_);
  std::optional<std::string> dir(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  std::string dirOf(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  void setProject(const std::string& thread_id, const ProjectSession& project) override VARNEL_EXCLUDES(mu_);
  std::optional<ProjectSession> project(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  void dropReadOnly(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  bool reclaimed(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  void setAgent(const std::string& thread_id, int pid, bool group) override VARNEL_EXCLUDES(mu_);
  void clearAgent(const std::string& thread_id, int pid) override VARNEL_EXCLUDES(mu_);
  std::map<std::string, AgentProc> agents() VARNEL_EXCLUDES(mu_);
  // Forgets every entry of the thread but its agent record and trash.
  void forgetThread(const std::string& thread_id) VARNEL_EXCLUDES(mu_);

  StateData snapshot() VARNEL_EXCLUDES(mu_);

  // Worktrees removed to save space, one record per worktree.
  std::optional<std::vector<ReclaimedRepo>> reclaimedRepos(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  void setReclaimed(const std::string& thread_id, const std::vector<ReclaimedRepo>& repos)
      VARNEL_EXCLUDES(mu_);
  void unreclaim(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  // The trash of removed session folders.
  void putTrash(const std::string& id, const TrashItem& item) VARNEL_EXCLUDES(mu_);
  std::optional<TrashItem> trashItem(const std::string& id) VARNEL_EXCLUDES(mu_);
  void dropTrash(const std::string& id) VARNEL_EXCLUDES(mu_);
  // Oldest first.
  std::vector<std::string> trashIDs() VARNEL_EXCLUDES(mu_);
  // Every item's bytes, listed or not.
  std::int64_t trashBytes() VARNEL_EXCLUDES(mu_);
  StateStore* store() override { return this; }

 private:
  StateStore(std::string path, StateLoad with)
      : path_(std::move(path)), instance_(instanceID()), with_(std::move(with)) {}
  const Clock& clock() const { return with_.clock ? *with_.clock : RealClock(); }

  const std::string path_;
  const std::string instance_;
  const StateLoad with_;
  Mutex mu_;
  StateData data_ VARNEL_GUARDED_BY(mu_);
  // One save writes "<path>.tmp" at a time, and a save never puts an older
  // encoding over a newer one.
  Mutex write_mu_;
  std::uint64_t encoded_ VARNEL_GUARDED_BY(mu_) = 0;
  std::uint64_t written_ VARNEL_GUARDED_BY(write_mu_) = 0;
};

}  // namespace varnel::runner
