// One set of workers on std::jthread: start (a thread the system refuses is
// a failed Status, not an abort), reap the finished ones, and join them all
// within a bound. A worker still running when the bound passes is let go
// and counted, so the program can tell that it must not return from main
// while one still runs: what such a worker reaches must be shared-owned.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel::desktop {

class Workers {
 public:
  Workers() = default;
  // Joins every worker, without a bound (JoinAll()).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a worker of its own.
  Status Start(std::function<void()> fn) VARNEL_EXCLUDES(mu_);
  // Joins the workers that have ended.
  void Reap() VARNEL_EXCLUDES(mu_);
  // Joins the workers there are now, waiting at most `bound` on `clock` in
  // all; those still running then are let go (and counted by Stragglers()
  // until they end). True when every one ended. Workers started meanwhile
  // are not waited for.
  bool JoinAll(Duration bound, const Clock& clock = RealClock()) VARNEL_EXCLUDES(mu_);
  // Joins the workers there are now, however long they take.
  void JoinAll() VARNEL_EXCLUDES(mu_);
  // Workers not yet reaped.
  size_t Count() const VARNEL_EXCLUDES(mu_);

  struct Life;

 private:
  struct Worker {
    std::shared_ptr<Life> life;
    std::jthread thread;
  };
  mutable Mutex mu_;
  std::list<Worker> list_ VARNEL_GUARDED_BY(mu_);
};

// Workers of the whole process that were let go by a bounded join and are
// still running.
size_t Stragglers();

}  // namespace varnel::desktop
