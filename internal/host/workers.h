// The runner's workers: base's Workers, with a count the runner's shutdown
// reads. A worker counts as running until the very end of its function, and
// its `after` action (the shutdown's wake-up) runs once it no longer does,
// so a shutdown that looks again after the wake-up sees it gone.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/workers.h"

namespace varnel::runner {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  // Waits for every worker; a worker never outlives what it uses.
  ~WorkerGroup() { waitAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn on a worker of its own. A thread the system refuses is a
  // failed Status, never an abort; fn is then not run.
  Status spawn(std::function<void()> fn, std::function<void()> after = nullptr);
  void waitAll() { (void)workers_.JoinAll(); }  // unbounded: it always ends true
  int running() const { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
  Workers workers_;
};

// Makes the next `n` spawns of any WorkerGroup fail as a refused thread
// does, for tests of that path.
void RefuseThreadsForTest(int n);

}  // namespace varnel::runner
