/*
 * Runs each worker with a shared count that drops only once its function and captures are gone.
 */
#include "internal/host/workers.h"

#include <utility>

namespace varnel::runner {

namespace {
std::atomic<int> refuse_next{0};
}  // namespace

void RefuseThreadsForTest(int n) { refuse_next.store(n); }

Status WorkerGroup::spawn(std::function<void()> fn, std::function<void()> after) {
  if (refuse_next.load() > 0 && refuse_next.fetch_sub(1) > 0) {
    return Failf("runner: a worker could not start: thread refused for a test");
  }
  // Counted before the start, so a worker that ends at once cannot take the count below zero; a
  // refused start takes it back.
  ++*running_;
  Status started = workers_.Start([n = running_, fn = std::move(fn), after = std::move(after)]() mutable {
    fn();
    fn = nullptr;  // drop what it captured before saying it is done
    --*n;
    if (after) after();
  });
  if (!started) {
    --*running_;
    return Failf("runner: a worker could not start: {}", started.error().message());
  }
  return OkStatus();
}

}  // namespace varnel::runner
