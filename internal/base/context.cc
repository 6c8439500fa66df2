#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"

namespace varnel {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  // Constant after construction.
  bool never_ends = false;
  std::optional<MonoTime> deadline;
  // The parent is held so that what it carries (its deadline timer, its
  // values) lives as long as any child; the parent holds its children only
  // weakly, so there is no cycle.
  std::shared_ptr<State> parent;
  const void* value_key = nullptr;
  std::shared_ptr<const void> value;

  Mutex mu;
  std::condition_variable cv;
  bool done VARNEL_GUARDED_BY(mu) = false;
  std::optional<Error> err VARNEL_GUARDED_BY(mu);
  std::optional<Error> cause VARNEL_GUARDED_BY(mu);
  uint64_t next_id VARNEL_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> after VARNEL_GUARDED_BY(mu);
  // Cleanup of the links to the parent and of the deadline timer.
  std::vector<std::function<void()>> on_end VARNEL_GUARDED_BY(mu);

  // A context that nobody ended would otherwise leave its link among the
  // parent's after-functions and its deadline timer behind for as long as
  // they live.
  ~State() {
    for (auto& f : on_end) f();
  }

  // Ends the state; returns false when it had ended already.
  bool end(Error e, std::optional<Error> c) {
    std::map<uint64_t, std::function<void()>> fns;
    std::vector<std::function<void()>> cleanup;
    {
      MutexLock lock(mu);
      if (done) return false;
      done = true;
      err = std::move(e);
      cause = std::move(c);
      fns.swap(after);
      cleanup.swap(on_end);
      cv.notify_all();
    }
    for (auto& f : cleanup) f();
    for (auto& [id, f] : fns) f();
    return true;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never_ends = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  if (s_->never_ends) return false;
  MutexLock lock(s_->mu);
  return s_->done;
}

bool Context::CanEnd() const { return !s_->never_ends; }

void Context::Wait() const {
  MutexLock lock(s_->mu);
  s_->cv.wait(lock.native(), [&]() VARNEL_REQUIRES(s_->mu) { return s_->done; });
}

bool Context::WaitFor(Duration d) const {
  MutexLock lock(s_->mu);
  return s_->cv.wait_for(lock.native(), d, [&]() VARNEL_REQUIRES(s_->mu) { return s_->done; });
}

Status Context::Err() const {
  if (s_->never_ends) return OkStatus();
  MutexLock lock(s_->mu);
  if (!s_->done) return OkStatus();
  return Fail(*s_->err);
}

Status Context::Cause() const {
  if (s_->never_ends) return OkStatus();
  MutexLock lock(s_->mu);
  if (!s_->done) return OkStatus();
  return Fail(s_->cause ? *s_->cause : *s_->err);
}

std::optional<MonoTime> Context::Deadline() const { return s_->deadline; }

StopFunc Context::AfterFunc(std::function<void()> fn) const {
  if (s_->never_ends) return [] { return false; };
  uint64_t id;
  {
    MutexLock lock(s_->mu);
    if (!s_->done) {
      id = s_->next_id++;
      s_->after.emplace(id, std::move(fn));
      std::weak_ptr<State> weak = s_;
      return [weak, id] {
        auto s = weak.lock();
        if (!s) return false;
        // Destroyed after the lock is let go: what it holds may end a
        // context of its own, which takes this lock again.
        std::function<void()> dropped;
        MutexLock l(s->mu);
        auto it = s->after.find(id);
        if (it == s->after.end()) return false;
        dropped = std::move(it->second);
        s->after.erase(it);
        return true;
      };
    }
  }
  fn();
  return [] { return false; };
}

struct ContextInternals {
  static std::weak_ptr<Context::State> state(const Context& c) { return c.s_; }
};

namespace {

// Makes a child state linked to its parent: the child ends with the parent,
// and the link is removed when the child ends first. The link holds the
// parent weakly: the parent keeps it in its own after-functions, and a
// strong reference there would keep a parent that nobody ends alive forever.
std::shared_ptr<Context::State> child(const Context& parent, std::optional<MonoTime> deadline) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  s->parent = ContextInternals::state(parent).lock();
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = ContextInternals::state(parent);
  StopFunc unlink = parent.AfterFunc([weak, weak_parent] {
    auto p = weak_parent.lock();
    if (auto c = weak.lock(); c && p) {
      const Context parent_copy(p);
      Status err = parent_copy.Err();
      Status cause = parent_copy.Cause();
      c->end(err ? kErrCanceled : err.error(),
             cause ? std::optional<Error>() : std::optional<Error>(cause.error()));
    }
  });
  MutexLock lock(s->mu);
  if (!s->done) s->on_end.push_back([unlink] { unlink(); });
  return s;
}

}  // namespace

Context detail::WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto s = child(parent, parent.Deadline());
  s->value_key = key;
  s->value = std::move(value);
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->never_ends = true;
  s->parent = ContextInternals::state(parent).lock();
  return Context(s);
}

std::shared_ptr<const void> detail::Value(const Context& ctx, const void* key) {
  for (auto s = ContextInternals::state(ctx).lock(); s; s = s->parent) {
    if (s->value_key == key) return s->value;
  }
  return nullptr;
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = child(parent, parent.Deadline());
  std::weak_ptr<Context::State> weak = s;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) c->end(kErrCanceled, std::move(cause));
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = child(parent, parent.Deadline());
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->end(kErrCanceled, std::nullopt);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, const Clock& clock) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto s = child(parent, deadline);
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->end(kErrCanceled, std::nullopt);
  };
  // A deadline already passed sets no timer at all (a fake clock's test
  // may be counting them).
  if (deadline <= clock.Now()) {
    s->end(kErrDeadlineExceeded, std::nullopt);
    return {Context(s), cancel};
  }
  // Set at the deadline itself, not at a duration from the reading above:
  // the clock may have moved since, and if it passed the deadline meanwhile
  // the context ends here.
  std::shared_ptr<Timer> timer = clock.AtFunc(deadline, [weak] {
    if (auto c = weak.lock()) c->end(kErrDeadlineExceeded, std::nullopt);
  });
  if (deadline <= clock.Now()) s->end(kErrDeadlineExceeded, std::nullopt);
  {
    MutexLock lock(s->mu);
    if (!s->done) {
      s->on_end.push_back([timer] { timer->Stop(); });
      return {Context(s), cancel};
    }
  }
  timer->Stop();
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace varnel
