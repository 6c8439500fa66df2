// The runner's side of chief chats: their turns, conversation packages to
// and from the hub, job worktrees, and transcripts made ready for a resumed
// session. The packages themselves are the library chiefpkg; this module
// fetches, uploads, answers and keeps the little state there is (the job
// worktrees), in memory only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/devicemove/conversation.h"
#include "internal/host/chief_chats.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/link/moved.h"
#include "internal/link/records.h"

namespace varnel::runner {

// What the module is made with: the runner's options and the seams of its
// other parts, filled by the composition.
struct ChiefParts {
  std::string hub_url;  // a trailing "/" is dropped
  std::string token;    // the machine token; never logged
  std::string os;       // this machine's OS name; "darwin" when empty
  EnvList env;          // the runner's environment for child programs
  std::shared_ptr<Programs> programs;
  // Whether this device has the provider's agent.
  std::function<bool(const std::string& provider)> has_agent;
  // The home folder of the agents' logins, as a real path.
  std::function<Result<std::string>()> login_home;
  // The Claude Code logins of a home folder, in their order.
  std::function<std::vector<link::Account>(const std::string& home)> claude_logins;
  // The folder the state file records for a thread; "" when none.
  std::function<std::string(const std::string& thread_id)> dir_of;
  // The real path of `folder` when the thread may use it.
  std::function<std::optional<std::string>(const std::string& thread_id, const std::string& folder)>
      allowed_for;
  // Whether an agent runs in the thread, and its stop, which returns once
  // the agent ended.
  std::function<bool(const std::string& thread_id)> agent_running;
  std::function<void(const std::string& thread_id)> stop_agent;
};

class Chiefs : public Module, public ChiefChats {
 public:
  Chiefs(Host& host, ChiefParts parts);
  ~Chiefs() override;

  std::string_view name() const override { return "chiefs"; }
  Handlers handlers() override;

  // ChiefChats.
  void chiefStart(const Context& ctx, const std::string& thread_id, const ChiefTurn& turn,
                  const std::function<void()>& start) override;
  ChiefPlaced placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                         const ChiefTurn& turn) override;
  void prepareResume(const Context& ctx, const std::string& thread_id, const std::string& dir,
                     const ChiefTurn& session, const Program& program) override;

  // The package at a hub address, at most 256 MiB.
  Result<std::string> chiefFetch(const Context& ctx, const std::string& address);

 private:
  // A job worktree and the clone it was added in.
  struct chiefJob {
    std::string clone;
    std::string dir;
  };
  // The hub's latest package of a thread.
  struct Latest {
    std::string package;
    std::string sha256;
  };
  class Machine;

  Response chiefRequest(const Context& ctx, const Ask& a);
  Result<link::ChiefPacked> chiefPack(const Context& ctx, const std::string& thread_id,
                                      const std::string& work_dir, const link::ChiefPack& ask);
  Result<link::ChiefWorktree> chiefWorktree(const Context& ctx, const std::string& thread_id,
                                            const std::string& work_dir, const link::ChiefWorktreeAsk& ask);
  void dropJobs(const Context& ctx, const std::string& thread_id);
  std::optional<Latest> chiefLatest(const Context& ctx, const std::string& thread_id);
  // The chat's folder: the one recorded for the thread, else the request's.
  std::string chatDir(const std::string& thread_id, const std::string& work_dir) const;

  Host& host_;
  // Constant after construction.
  const ChiefParts p_;
  const std::unique_ptr<devicemove::ConversationHost> machine_;
  Mutex mu_;
  std::map<std::string, std::vector<chiefJob>> jobs_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::runner
