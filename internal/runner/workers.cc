#include "internal/runner/workers.h"

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace varnel::runner {

namespace {
std::atomic<int> refuse_next{0};
}  // namespace

void RefuseThreadsForTest(int n) { refuse_next.store(n); }

Status WorkerGroup::spawn(std::function<void()> fn, std::function<void()> after) {
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  try {
    if (refuse_next.load() > 0 && refuse_next.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread refused for a test");
    }
    std::thread([st = state_, fn = std::move(fn), after = std::move(after)]() mutable {
      fn();
      fn = nullptr;  // drop what it captured before saying it is done
      {
        std::lock_guard lock(st->mu);
        --st->running;
        st->cv.notify_all();
      }
      if (after) after();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    --state_->running;
    state_->cv.notify_all();
    return Fail(Errorf("runner: a worker could not start: {}", e.what()));
  }
  return {};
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
