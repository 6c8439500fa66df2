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
  // Ids of the workers that have ended and are not joined yet.
  std::vector<uint64_t> finished VARNEL_GUARDED_BY(mu);

  bool noneAttached() const VARNEL_REQUIRES(mu) {
    for (const auto& [id, detached] : live)
      if (!detached) return false;
    return true;
  }
};

Workers::Workers() : state_(std::make_shared<State>()) {}

Workers::~Workers() { (void)JoinAll(); }  // unbounded: it always ends true

Status Workers::Start(std::function<void()> fn) {
  Reap();
  MutexLock lock(mu_);
  const uint64_t id = next_id_++;
  {
    MutexLock held(state_->mu);
    state_->live.emplace(id, false);
  }
  try {
    // Created under mu_, so the worker's id is in threads_ before anyone
    // looks for it among the finished.
    threads_.emplace(id, std::jthread([st = state_, id, fn = std::move(fn)]() mutable {
                       fn();
                       fn = nullptr;
                       MutexLock held(st->mu);
                       st->live.erase(id);
                       st->finished.push_back(id);
                       st->cv.notify_all();
                     }));
  } catch (const std::system_error& e) {
    MutexLock held(state_->mu);
    state_->live.erase(id);
    return Failf("workers: start a thread: {}", e.what());
  }
  return OkStatus();
}

std::vector<std::jthread> Workers::takeFinished() {
  std::vector<uint64_t> ids;
  {
    MutexLock held(state_->mu);
    ids.swap(state_->finished);
  }
  std::vector<std::jthread> done;
  MutexLock lock(mu_);
  for (uint64_t id : ids) {
    auto it = threads_.find(id);
    // Gone already when JoinAll detached it.
    if (it == threads_.end()) continue;
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  return done;
}

void Workers::Reap() {
  // Joined outside the locks: a finished worker is only leaving its thread,
  // so each join returns at once.
  for (auto& t : takeFinished()) t.join();
}

bool Workers::JoinAll(std::optional<Duration> bound, const Clock& clock) {
  bool all = true;
  {
    MutexLock held(state_->mu);
    const auto none_left = [&]() VARNEL_REQUIRES(state_->mu) { return state_->noneAttached(); };
    if (bound) {
      all = CondWaitUntil(Context::Background(), held, state_->cv, clock.Now() + *bound, clock, none_left)
                .has_value();
    } else {
      (void)CondWait(Context::Background(), held, state_->cv, none_left);  // ends only when true
    }
  }
  Reap();
  if (all) return true;
  std::map<uint64_t, std::jthread> left;
  {
    MutexLock lock(mu_);
    left.swap(threads_);
  }
  MutexLock held(state_->mu);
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

}  // namespace varnel
