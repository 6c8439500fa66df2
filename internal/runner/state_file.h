// The runner's state file: the memory copy is the truth; the file is
// rewritten whole after every change. What modules see of it is in
// internal/host/state_file.h.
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
#include "internal/host/state_file.h"

namespace varnel::runner {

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

class StateStore : public StateRecords {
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
  void dropReadOnly(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  bool reclaimed(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  void setAgent(const std::string& thread_id, int pid, bool group) override VARNEL_EXCLUDES(mu_);
  void clearAgent(const std::string& thread_id, int pid) override VARNEL_EXCLUDES(mu_);
  std::map<std::string, AgentProc> agents() VARNEL_EXCLUDES(mu_);
  // Forgets every entry of the thread but its agent record and trash.
  void forgetThread(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);

  StateData snapshot() override VARNEL_EXCLUDES(mu_);

  // Worktrees removed to save space, one record per worktree.
  std::optional<std::vector<ReclaimedRepo>> reclaimedRepos(const std::string& thread_id) override
      VARNEL_EXCLUDES(mu_);
  void setReclaimed(const std::string& thread_id, const std::vector<ReclaimedRepo>& repos) override
      VARNEL_EXCLUDES(mu_);
  void unreclaim(const std::string& thread_id) override VARNEL_EXCLUDES(mu_);
  // The trash of removed session folders.
  void putTrash(const std::string& id, const TrashItem& item) override VARNEL_EXCLUDES(mu_);
  std::optional<TrashItem> trashItem(const std::string& id) override VARNEL_EXCLUDES(mu_);
  void dropTrash(const std::string& id) override VARNEL_EXCLUDES(mu_);
  // Oldest first.
  std::vector<std::string> trashIDs() override VARNEL_EXCLUDES(mu_);
  // Every item's bytes, listed or not.
  std::int64_t trashBytes() override VARNEL_EXCLUDES(mu_);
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
