// What the core's runner asks of the core object: the core fills in its own
// parts of every runner start and hears of everything the runner changes.
#pragma once

#include <string>
#include <vector>

#include "internal/runner/runner.h"

namespace varnel::desktop {

class RunnerHost {
 public:
  virtual ~RunnerHost() = default;
  // Something the status shows changed: a thread, the connection, a pause,
  // a problem, the runner's start or end.
  virtual void RunnerChanged() = 0;
  // The computer is not paired (any more): pair it again as soon as the
  // window has a session. Called without any lock of the runner held.
  virtual void PairAgain() = 0;
  // The core's own notification of a thread's new state, with its body.
  virtual void ThreadNotify(const std::string& thread_id, const std::string& word,
                            const std::string& body) = 0;
  // The runner's folder list changed (a folder went away): keep it.
  virtual void KeepFolders(const std::vector<std::string>& folders) = 0;
  // A notification the hub sent over the runner.
  virtual void HubNotify(const runner::Notify& n) = 0;
  // Adds the core's parts to the options of a new runner (roots, clone
  // root, vitals, the frame renderer, the account's state file), then the
  // desktop's start-up hook.
  virtual void CompleteOptions(runner::Options& o) = 0;
};

}  // namespace varnel::desktop
