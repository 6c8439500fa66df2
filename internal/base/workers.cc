#include "internal/base/workers.h"

#include <condition_variable>
#include <system_error>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/wait.h"

namespace varnel {

struct Workers::State {
  Mutex mu;
  std::condition_variable cv;
  // The workers still running, by id: true once detached by a bounded
  // JoinAll, which later joins no longer wait for.
  std::map<uint64_t, bool> live VARNEL_GUARDED_BY(mu);
  // The threads not joined yet, by id. Here rather than in the Workers, so
  // that a worker that ends can join those that ended before it.
  std::map<uint64_t, std::jthread> threads VARNEL_GUARDED_BY(mu);
  // Ids of the workers that have ended and are not joined yet.
  std::vector<uint64_t> finished VARNEL_GUARDED_BY(mu);

  bool noneAttached() const VARNEL_REQUIRES(mu) {
    for (const auto& [id, detached] : live)
      if (!detached) return false;
    return true;
  }
  // Takes the threads of the finished workers, to be joined outside the
  // lock.
  std::vector<std::jthread> takeFinished() VARNEL_REQUIRES(mu) {
    std::vector<std::jthread> done;
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      // Gone already when JoinAll detached it.
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
    return done;
  }
};

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() { (void)JoinAll(); }  // unbounded: it always ends true

Status Workers::Start(std::function<void()> fn) {
  Reap();
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  MutexLock held(state_->mu);
  state_->live.emplace(id, false);
  try {
    // Created under the state's lock, so the worker's id is among the
    // threads before it can end and look for it.
    state_->threads.emplace(id, std::jthread([st = state_, id, fn = std::move(fn)]() mutable {
                              fn();
                              fn = nullptr;
                              // A thread that ended keeps its stack mapped until it
                              // is joined: each worker that ends joins those that
                              // ended before it, so a burst of workers that all end
                              // leaves one unjoined thread behind, not the burst.
                              std::vector<std::jthread> earlier;
                              {
                                MutexLock done(st->mu);
                                st->live.erase(id);
                                earlier = st->takeFinished();
                                st->finished.push_back(id);
                                st->cv.notify_all();
                              }
                              for (auto& t : earlier) t.join();
                            }));
  } catch (const std::system_error& e) {
    state_->live.erase(id);
    return Failf("workers: start a thread: {}", e.what());
  }
  return OkStatus();
}

void Workers::Reap() {
  std::vector<std::jthread> done;
  {
    MutexLock held(state_->mu);
    done = state_->takeFinished();
  }
  // Joined outside the lock: a finished worker is only leaving its thread
  // (and joining the ones before it), so each join returns soon.
  for (auto& t : done) t.join();
}

bool Workers::JoinAll(std::optional<Duration> bound, const Clock& clock) {
  return bound ? JoinAllUntil(clock.Now() + *bound, clock) : join(std::nullopt, clock);
}

bool Workers::JoinAllUntil(MonoTime deadline, const Clock& clock) { return join(deadline, clock); }

bool Workers::join(std::optional<MonoTime> deadline, const Clock& clock) {
  bool all = true;
  {
    MutexLock held(state_->mu);
    const auto none_left = [&]() VARNEL_REQUIRES(state_->mu) { return state_->noneAttached(); };
    if (deadline) {
      all = CondWaitUntil(Context::Background(), held, state_->cv, *deadline, clock, none_left).has_value();
    } else {
      (void)CondWait(Context::Background(), held, state_->cv, none_left);  // ends only when true
    }
  }
  Reap();
  if (all) return true;
  std::map<uint64_t, std::jthread> left;
  MutexLock held(state_->mu);
  left.swap(state_->threads);
  for (auto& [id, t] : left) {
    t.detach();
    if (auto it = state_->live.find(id); it != state_->live.end()) it->second = true;
  }
  return false;
}

size_t Workers::Count() const {
  MutexLock held(state_->mu);
  return state_->live.size();
}

size_t Workers::Unjoined() const {
  MutexLock held(state_->mu);
  return state_->finished.size();
}

}  // namespace varnel
