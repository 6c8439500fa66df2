#include "desktop/workers.h"

#include <system_error>

#include "internal/base/queue.h"

namespace varnel::desktop {

namespace {
std::atomic<size_t> g_stragglers{0};

enum : int { kRunning, kEnded, kLetGo };
}  // namespace

// What a worker and its owner share: whether it ended, or was let go while
// it still ran.
struct Workers::Life {
  std::atomic<int> state{kRunning};
  Latch ended;

  void end() {
    if (state.exchange(kEnded) == kLetGo) g_stragglers.fetch_sub(1);
    ended.Close();
  }
  // False when it ended first.
  bool letGo() {
    g_stragglers.fetch_add(1);
    int running = kRunning;
    if (state.compare_exchange_strong(running, kLetGo)) return true;
    g_stragglers.fetch_sub(1);
    return false;
  }
};

size_t Stragglers() { return g_stragglers.load(); }

Workers::~Workers() { JoinAll(); }

void Workers::JoinAll() {
  std::list<Worker> all;
  {
    MutexLock lock(mu_);
    all.swap(list_);
  }
  // Destroying the list joins each one.
}

Status Workers::Start(std::function<void()> fn) {
  Reap();
  auto life = std::make_shared<Life>();
  try {
    std::jthread t([fn = std::move(fn), life] {
      fn();
      life->end();
    });
    MutexLock lock(mu_);
    list_.push_back(Worker{std::move(life), std::move(t)});
  } catch (const std::system_error& e) {
    return Failf("no worker could be started: {}", e.what());
  }
  return OkStatus();
}

void Workers::Reap() {
  std::list<Worker> ended;
  {
    MutexLock lock(mu_);
    for (auto it = list_.begin(); it != list_.end();) {
      auto next = std::next(it);
      if (it->life->ended.Closed()) ended.splice(ended.end(), list_, it);
      it = next;
    }
  }
  // Joined here, outside the lock; they have ended, so this is quick.
}

bool Workers::JoinAll(Duration bound, const Clock& clock) {
  std::list<Worker> all;
  {
    MutexLock lock(mu_);
    all.swap(list_);
  }
  ScopedContext ctx(WithTimeout(Context::Background(), bound, clock));
  bool every = true;
  for (auto& w : all) {
    if (w.life->ended.Wait(ctx)) {
      w.thread.join();
    } else if (w.life->letGo()) {
      w.thread.detach();
      every = false;
    } else {
      w.thread.join();
    }
  }
  return every;
}

size_t Workers::Count() const {
  MutexLock lock(mu_);
  return list_.size();
}

}  // namespace varnel::desktop
