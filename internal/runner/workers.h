// A set of detached workers that can be waited for: each request runs on a
// worker of its own, and the runner waits for all of them before it goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace varnel::runner {

class WorkerGroup {
 public:
  WorkerGroup() : state_(std::make_shared<State>()) {}
  // Waits for every worker; a worker never outlives what it uses.
  ~WorkerGroup() { waitAll(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts fn on a worker of its own. A thread the system refuses is a
  // failed Status, never an abort; fn is then not run.
  // `after`, when set, runs once the worker no longer counts as running.
  Status spawn(std::function<void()> fn, std::function<void()> after = nullptr);
  void waitAll();
  // Waits up to `limit` (real time); true when none was left.
  bool waitFor(Duration limit);
  int running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // guarded by mu
  };
  std::shared_ptr<State> state_;
};

// Makes the next `n` spawns of any WorkerGroup fail as a refused thread
// does, for tests of that path.
void RefuseThreadsForTest(int n);

}  // namespace varnel::runner
