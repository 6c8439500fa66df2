// The handoff's runner side: moving a session from this device to another
// of the person's devices through the hub. The hub sends the "device_move_"
// kinds in its own order (check on the sender, probe and ready on the
// receiver, pack, unpack, then left or drop); each step is answered here
// from what the device holds, and the receiver's keys and arrivals live in
// memory only.
//
// The module reaches the runner through the Host and the seams of its
// parts, which the composition fills from the runner's own pieces (the
// state file, the clones, the git locks, the sessions, the terminals).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/devicemove/arrive.h"
#include "internal/devicemove/conversation.h"
#include "internal/devicemove/moved.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/stream.h"
#include "internal/devicemove/tables.h"
#include "internal/git/locks.h"
#include "internal/handoff/records.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"

namespace varnel::handoff {

// A thread's project entry in the state file, as far as a handoff reads it.
struct ProjectEntry {
  struct Folder {
    std::string name;
    std::string path;
    std::string base;
  };
  bool worktree = false;
  std::vector<Folder> folders;
  std::map<std::string, std::string> repos;  // name to folder
};

// What an arrived session becomes in the state file: a project session with
// its worktrees, or one worktree of a clone; and its folder.
struct HandedOver {
  std::optional<ProjectEntry> project;
  std::string name, key;              // the project's
  std::vector<std::string> add_dirs;  // with a project
  std::string worktree, source;       // without one
  std::string dir;
};

// The runner's state file, as the handoff uses it.
class StateSeam {
 public:
  virtual ~StateSeam() = default;
  // The folder recorded for the thread; "" when none.
  virtual std::string dirOf(const std::string& thread_id) = 0;
  virtual std::optional<ProjectEntry> project(const std::string& thread_id) = 0;
  // Whether the state file records a worktree for the thread.
  virtual bool hasWorktree(const std::string& thread_id) = 0;
  // Drops the thread from every table and saves the file.
  virtual void forgetThread(const std::string& thread_id) = 0;
  // Records the worktree a folder session moved into, with the folder as
  // its source, as the thread's worktree and folder.
  virtual void movedInto(const std::string& thread_id, const std::string& dir, const std::string& source) = 0;
  // Replaces the thread's entries by those of an arrived session, its
  // reclaimed entry dropped, and saves the file.
  virtual void handOver(const std::string& thread_id, const HandedOver& h) = 0;
};

// What the module is made with.
struct HandoffParts {
  std::string os;  // "" for "darwin"
  std::vector<std::string> roots;
  EnvList env;
  std::set<std::string> agents;  // the providers this runner has
  std::shared_ptr<runner::Programs> programs;
  std::shared_ptr<git::CopyLocks> locks;
  std::shared_ptr<runner::Threads> threads;
  std::shared_ptr<runner::Terminals> terms;
  std::shared_ptr<runner::SetupActions> setup;
  // The agent runner of a provider; null when this runner has none.
  std::function<std::shared_ptr<agent::Runner>(const std::string& provider)> agentFor;
  // The repository's busy lock, waited for at most 10 s.
  std::function<Result<git::Release>(const Context& ctx, const std::string& folder)> lockBusy;
  std::shared_ptr<StateSeam> state;
  // The home folder for agent logins, as a real path.
  std::function<Result<std::string>()> home;
  // Finds or makes the repository's clone under `folder`, with progress
  // on the thread.
  std::function<Result<std::string>(const Context& ctx, const std::string& thread_id,
                                    const std::string& folder, const ProjectRepo& repo)>
      cloneFor;
  // origin's default branch of a checkout, else its branch; "". The run's
  // error when git could not be asked.
  std::function<Result<std::string>(const Context& ctx, const std::string& top)> defaultBranch;
  std::string hub_url;
  std::string token;
  // Checks out the submodules of a worktree, telling the thread.
  std::function<void(const Context& ctx, const std::string& thread_id, const std::string& dir)> submodules;
  // The runner's own context, which ends only when the runner stops;
  // nullopt before its first start.
  std::function<std::optional<Context>()> liveContext;
  // Sends `length` bytes of `fd` from `start` to the hub under the ticket.
  std::function<Status(const Context& ctx, const std::string& ticket, int fd, int64_t start, int64_t length)>
      putRaw;
  // A progress note on the thread.
  std::function<void(const std::string& thread_id, const std::string& text)> progress;
  // Makes the sender's ephemeral keys; unset: fresh ones.
  devicemove::KeySource ephemeral;
};

// The session as the sending side works from it, computed afresh by every
// step that needs it.
struct moveRepo {
  std::string Name;
  std::string Top;
  std::string Base;
  std::string label;
  std::string displayName() const;
};
struct moveShape {
  std::string dir;
  std::string session;
  std::string sub;
  bool worktree = false;
  std::vector<moveRepo> repos;
};

class Handoff : public runner::Module, private devicemove::ConversationHost {
 public:
  Handoff(runner::Host& host, HandoffParts parts);
  std::string_view name() const override { return "handoff"; }
  runner::Handlers handlers() override;

  // The thread's session was used here: its arrivals stay for good.
  void disarmMoves(const std::string& thread_id);

  // Answers a raw read of `file` (its name for the hub, a size limit or 0,
  // the request's `raw`) and leaves its upload for after the answer; the
  // tool pictures of the machine tools come this way too.
  runner::Response sendRawOpen(const Context& ctx, const runner::Ask& ask, const std::string& name,
                               UniqueFd file, size_t limit, const RawJson& raw);

  // The steps (check.cc, probe.cc, handoff.cc).
  DeviceMoveCheck deviceCheck(const Context& ctx, const std::string& thread_id, const std::string& work_dir,
                              const DeviceMove& move);
  Result<DeviceMoveProbe> deviceProbe(const Context& ctx, const std::string& thread_id,
                                      const DeviceMove& move, bool prepare);
  Result<devicemove::DeviceMovePacked> devicePack(const Context& ctx, const std::string& thread_id,
                                                  const std::string& work_dir, const DeviceMove& move);
  Result<devicemove::DeviceMoveUnpacked> deviceUnpack(const Context& ctx, const std::string& thread_id,
                                                      const DeviceMove& move);
  void deviceLeft(const Context& ctx, const std::string& thread_id, const std::string& work_dir,
                  const DeviceMove& move);
  void deviceDrop(const Context& ctx, const std::string& thread_id, const std::string& move_id);
  Result<moveShape> moveShapeOf(const Context& ctx, const std::string& thread_id,
                                const std::string& work_dir);

  devicemove::MoveTables& tables() { return tables_; }

 private:
  runner::Response request(const Context& ctx, const runner::Ask& ask);
  std::string homeDir() const;
  std::string cloneRoot() const;
  Result<std::string> workspace(const Project& project, bool make) const;
  std::string findClone(const std::string& project_folder, const ProjectRepo& repo);
  Result<devicemove::Placing> placesFor(const std::string& thread_id, const DeviceMove& move,
                                        const devicemove::manifest& man);
  void handOver(const std::string& thread_id, const DeviceMove& move,
                const std::vector<devicemove::placeRepo>& places, const std::string& workspace,
                const std::string& session, const std::string& work_dir);
  runner::Response fileRawRequest(const Context& ctx, const runner::Ask& ask);
  runner::Response moveRequest(const Context& ctx, const runner::Ask& ask);
  runner::Response switchRequest(const Context& ctx, const runner::Ask& ask);
  // The conversation re-homed for the session's new folder.
  Status relocate(const devicemove::MoveWorktree& move, const std::string& dir);
  // The conversation copied to the other login's folder.
  Status moveConversation(const Switch& s);
  // Forgets the thread's state entries while they name the arrival's folder.
  void forgetArrival(const devicemove::arrival& a);
  // The thread's handoff lock, waited for without a limit.
  git::Release handoffLock(const std::string& thread_id);

  // ConversationHost.
  devicemove::AgentProgram program(const std::string& provider, const std::string& account) const override;
  Result<std::string> home() const override;
  std::vector<std::string> environment() const override;
  bool hasAgent(const std::string& provider) const override;
  std::string osName() const override;

  runner::Host& host_;
  const HandoffParts p_;
  devicemove::MoveTables tables_;
};

// The wanted repositories of a move with this device's names for them.
struct Wanted {
  std::string name;
  ProjectRepo repo;
};
std::vector<Wanted> wanted(const DeviceMove& move);
std::vector<std::string> projectNames(const std::vector<ProjectRepo>& repos);
std::string cloneRefused(const DeviceMove& move, const ProjectRepo& repo);

// Git's status output as changed files.
std::vector<git::ChangedFile> statusFiles(std::string_view out);
// The git operation under way in a checkout ("MERGE_HEAD", ...); "".
Result<std::string> busyGit(const Context& ctx, const std::string& top);

// One repository's check: its record, the files that travel and the
// bytes they come to. The pack runs it again and refuses on the same
// grounds.
struct RepoChecked {
  MoveRepoCheck record;
  devicemove::WorkFiles work;
  int64_t estimate = 0;
};
RepoChecked repoCheck(const Context& ctx, const moveRepo& repo, bool single);

struct SessionFileInfo {
  std::string rel;
  std::string abs;
  int64_t size = 0;
};
std::vector<SessionFileInfo> sessionFiles(const moveShape& shape);

}  // namespace varnel::handoff
