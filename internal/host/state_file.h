// The runner's state file as the modules see it: what must outlive the
// core process (worktrees and their sources, each thread's folder, project
// sessions, reclaimed worktrees, the agents this runner started, the
// trash). The runner keeps the file itself (internal/runner/state_file.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/record.h"
#include "internal/host/project_session.h"

namespace varnel::runner {

class StateRecords;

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
  // The file's records, for the git side's worktrees, reclaiming and
  // trash; null where there is no file.
  virtual StateRecords* store() { return nullptr; }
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

// The state file's records beyond what the session core reads: the whole
// data, the read-only sessions, the reclaimed worktrees and the trash. The
// runner's state file (StateStore) is the one implementation.
class StateRecords : public StateFile {
 public:
  StateRecords* store() override { return this; }
  virtual StateData snapshot() = 0;
  // Forgets the thread's read-only session.
  virtual void dropReadOnly(const std::string& thread_id) = 0;
  // Forgets every entry of the thread but its agent record and trash.
  virtual void forgetThread(const std::string& thread_id) = 0;
  // Worktrees removed to save space, one record per worktree.
  virtual std::optional<std::vector<ReclaimedRepo>> reclaimedRepos(const std::string& thread_id) = 0;
  virtual void setReclaimed(const std::string& thread_id, const std::vector<ReclaimedRepo>& repos) = 0;
  virtual void unreclaim(const std::string& thread_id) = 0;
  // The trash of removed session folders.
  virtual void putTrash(const std::string& id, const TrashItem& item) = 0;
  virtual std::optional<TrashItem> trashItem(const std::string& id) = 0;
  virtual void dropTrash(const std::string& id) = 0;
  // Oldest first.
  virtual std::vector<std::string> trashIDs() = 0;
  // Every item's bytes, listed or not.
  virtual std::int64_t trashBytes() = 0;
};

}  // namespace varnel::runner
