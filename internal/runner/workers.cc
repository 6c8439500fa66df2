#include "internal/runner/workers.h"

#include <thread>
#include <utility>

namespace varnel::runner {

void WorkerGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  std::thread([st = state_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drop what it captured before saying it is done
    std::lock_guard lock(st->mu);
    --st->running;
    st->cv.notify_all();
  }).detach();
}

void WorkerGroup::waitAll() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

bool WorkerGroup::waitFor(Duration limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->running == 0; });
}

int WorkerGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace varnel::runner
