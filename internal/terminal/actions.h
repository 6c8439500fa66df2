// Project actions: the named commands of each repository's "varnel.json"
// and of the hub's project settings, listed, run in a session's first
// terminal on request, and run as the session's setup when it starts in a
// new worktree. Also the secrets an agent's environment receives.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "internal/link/actions.h"
#include "internal/terminal/records.h"
#include "internal/terminal/terminals.h"

namespace varnel::terminal {

struct SessionRepo {
  std::string name;  // "" for the session's own folder
  std::string dir;
};

class Actions {
 public:
  // Shares the terminals; the setup tasks are joined by the destructor.
  explicit Actions(std::shared_ptr<Terminals> terms) : terms_(std::move(terms)) {}
  ~Actions() { end(); }
  // Waits for the setup tasks; their terminals must be closing.
  void end() { (void)tasks_.JoinAll(); }

  std::vector<SessionRepo> sessionRepos(const std::string& thread_id, const std::string& dir);
  ActionList sessionActions(const std::string& thread_id, const std::string& dir,
                            const std::vector<link::Action>& project);
  Result<std::string> actionDir(const std::string& thread_id, const std::string& dir,
                                const link::Action& action);
  Status runAction(const std::string& thread_id, const std::string& dir, const link::Action& action);

  // "actions": the session's actions and the problems met reading them.
  ActionList list(const std::string& thread_id, const std::string& dir,
                  const std::vector<link::Action>& project);
  // "run_action": starts or types the action, without waiting for it.
  Result<ActionRun> run(const std::string& thread_id, const std::string& dir, const std::string& action_id,
                        const std::vector<link::Action>& project);

  // Runs the session's "create" actions one after another in a task of its
  // own; the latch closes once the last one to be waited for has ended (at
  // once when none is).
  std::shared_ptr<Latch> setup(const std::string& thread_id, const std::string& dir,
                               const std::vector<link::Action>& project);
  void setupOne(const std::string& thread_id, const std::string& dir, const link::Action& action);

 private:
  const std::shared_ptr<Terminals> terms_;
  Workers tasks_;
};

// The line typed into an idle shell to run `command` in `dir`: with a
// change of folder when `dir` is not the shell's own.
std::string TypedLine(const std::string& shell_dir, const std::string& dir, const std::string& command);

// What an agent's environment becomes with the session's secrets its
// provider may receive: the note on the secrets the environment already
// sets, and the list with the others in front.
struct SecretsGiven {
  EnvList env;
  std::string note;  // "" when nothing was shadowed
};
SecretsGiven WithSecrets(const EnvList& env, const std::string& provider, const link::Secrets& secrets);

}  // namespace varnel::terminal
