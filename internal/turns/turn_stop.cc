// The ends of a thread's agent: a stop that forgets the thread's
// context, secrets and private folder, a restart, and the waits for the
// agent to end.
#include <filesystem>

#include "internal/base/file.h"
#include "internal/turns/attachments.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

void Turns::stopThread(Host& host, const std::string& id) {
  // The stop goes on either way; the wait only lets a restore point being
  // written finish first.
  if (o_.GitWork) (void)o_.GitWork->waitPoints(id, *o_.Now);
  ThreadPtr t;
  {
    MutexLock lock(mu_);
    auto it = threads_.find(id);
    if (it != threads_.end()) t = it->second;
  }
  if (t) t->stop();
  dropAssistDir(host, id, t);
  if (o_.Terms) {
    o_.Terms->closeThread(id);
  }
  dropSecrets(id);
  {
    MutexLock lock(mu_);
    contexts_.erase(id);
    runtimes_.erase(id);
    baselines_.erase(id);
  }
  host.forgetState(id);
  if (o_.OnStop) o_.OnStop(id);
}

namespace {

void assistNotRemoved(Host& host, const std::string& id, const std::string& why) {
  host.log().Warn("runner: the issue assistant's folder could not be removed",
                  {{"thread", id}, {"err", why}});
}

}  // namespace

void Turns::dropAssistDir(Host& host, const std::string& id, const ThreadPtr& t) {
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  if (!(t && t->read_only) && !(recorded && recorded->read_only)) return;
  // The folder as its session used it, checked the same way: through a
  // link, in its place or in ".varnel-assist"'s, nothing is removed.
  Result<std::string> dir = host.assistDir(id);
  if (!dir) return;
  auto remove = [this, &host, id, dir = *dir] {
    // A new agent of the thread started meanwhile works in the folder.
    if (liveThread(id)) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) assistNotRemoved(host, id, ec.message());
  };
  if (!t || t->done.Closed()) return remove();
  Status started = pumps_.spawn([this, self = shared_from_this(), t, remove] {
    (void)t->done.Wait(Context::Background());  // the stopped agent always ends
    remove();
  });
  if (!started) assistNotRemoved(host, id, started.error().message());
}

void Turns::restart(Host& host, const std::string& id, bool force) {
  ThreadPtr t = liveThread(id);
  if (!t) {
    host.setState(id, State{.state = "idle"});
    return;
  }
  host.setState(id, State{.state = "working"});
  agent::Killer* killer = force ? t->sess->abilities().killer : nullptr;
  if (killer != nullptr) {
    {
      MutexLock lock(t->mu);
      t->closing = true;
    }
    (void)killer->Kill();  // the wait below reports idle whatever the kill did
  } else {
    t->stop();
  }
  Status started = pumps_.spawn(
      [this, self = shared_from_this(), &host, id, t] {
        (void)t->done.Wait(ScopedContext(WithTimeout(Context::Background(), kRestartWait, *o_.Now)));
        bool replaced;
        {
          MutexLock lock(mu_);
          auto it = threads_.find(id);
          replaced = it != threads_.end() && it->second != t;
        }
        if (!replaced) host.setState(id, State{.state = "idle"});
      },
      host.waker());
  if (!started) host.setState(id, State{.state = "idle"});
}

void Turns::waitEnded(const ThreadPtr& t, Duration limit) {
  ScopedContext wait(WithTimeout(Context::Background(), limit, *o_.Now));
  (void)t->done.Wait(wait);  // a time-out goes on as if it had ended
}

void Turns::stop(const std::string& thread_id) {
  ThreadPtr t;
  {
    MutexLock lock(mu_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) t = it->second;
  }
  if (!t) return;
  t->stop();
  waitEnded(t, kRestartWait);
}

bool Turns::stopWithin(const std::string& thread_id, Duration wait) {
  ThreadPtr t;
  {
    MutexLock lock(mu_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) t = it->second;
  }
  if (!t) return true;
  t->stop();
  if (wait > Duration::zero()) waitEnded(t, wait);
  return t->done.Closed();
}

void Turns::stopAll() {
  std::vector<ThreadPtr> all;
  {
    MutexLock lock(mu_);
    for (const auto& [id, t] : threads_) all.push_back(t);
  }
  for (const ThreadPtr& t : all) t->stop();
  for (const ThreadPtr& t : all) waitEnded(t, kRestartWait);
}

}  // namespace varnel::runner
