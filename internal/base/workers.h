// One set of worker threads: each Start runs a function on a std::jthread of
// its own; a worker that ends joins the ones that ended before it, and
// finished workers are also reaped (joined and forgotten) before each Start
// and on Reap, so ended threads never pile up with their stacks mapped;
// JoinAll waits for the rest, with an optional bound.
//
// The rule for a bounded JoinAll: a worker still running when the bound
// passes is detached and left to end on its own, possibly after the owner
// of the Workers is gone. So a worker that may be left behind reaches only
// what it owns or shares (shared_ptr, values it captured): never a raw
// pointer or reference into an object that can end before it, and never
// anything that main's return destroys. Workers that are always joined
// without a bound (the destructor does that) may use their owner freely.
//
// A thread that cannot be created fails that Start; nothing aborts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel {

class Workers {
 public:
  Workers();
  // Joins every worker, without a bound.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a new worker. Fails (and fn never runs) when the thread
  // cannot be created. What fn captured is destroyed on the worker before
  // it counts as finished.
  Status Start(std::function<void()> fn) VARNEL_EXCLUDES(mu_);

  // Joins the workers that have finished.
  void Reap() VARNEL_EXCLUDES(mu_);

  // Waits for every worker; with a bound, for at most that long on `clock`,
  // then detaches those still running (see the rule above). True when all
  // had ended.
  bool JoinAll(std::optional<Duration> bound = std::nullopt, const Clock& clock = RealClock())
      VARNEL_EXCLUDES(mu_);
  // The same, bounded by a moment on `clock` rather than a duration.
  bool JoinAllUntil(MonoTime deadline, const Clock& clock) VARNEL_EXCLUDES(mu_);

  // Workers started and not yet finished, detached ones included.
  size_t Count() const;
  // Workers that have finished and whose thread is not joined yet: at most
  // one when no Reap or Start came since they ended.
  size_t Unjoined() const;

  // What a worker reports to when it ends; shared with the workers, so one
  // left running after a bounded JoinAll never reaches a freed Workers.
  struct State;

 private:
  bool join(std::optional<MonoTime> deadline, const Clock& clock) VARNEL_EXCLUDES(mu_);

  std::shared_ptr<State> state_;
  Mutex mu_;  // taken before the state's lock
  uint64_t next_id_ VARNEL_GUARDED_BY(mu_) = 1;
};

}  // namespace varnel
