// Context: cancellation, deadlines and causes passed down every call that can
// wait, in the manner of Go's context package. A Context is a cheap shared
// handle; copies refer to the same state.
//
// After-functions (AfterFunc) are how blocking I/O is unblocked when a
// context ends: close a socket, kill a process group, wake a queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace varnel {

// The two ends of a context, as Err() reports them.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;
// Unregisters an after-function; true when it had not run yet.
using StopFunc = std::function<bool()>;

class Context {
 public:
  struct State;

  // Never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // False for a context that can never end (Background, WithoutCancel):
  // a wait on it needs no wake-up armed.
  bool CanEnd() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` has passed (real time); true when
  // it ended.
  bool WaitFor(Duration d) const;

  // OK while running; kErrCanceled or kErrDeadlineExceeded once ended.
  Status Err() const;
  // The cause given when it was cancelled; Err() when none was given; OK
  // while running.
  Status Cause() const;
  std::optional<MonoTime> Deadline() const;

  // Arranges for fn to run once when the context ends: on the thread that
  // ends it, or at once on this thread when it has ended already. fn must be
  // quick and must not take locks the canceller may hold.
  StopFunc AfterFunc(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
  friend struct ContextInternals;
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, MonoTime, const Clock&);
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// `deadline` is on `clock`'s time line.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline,
                                            const Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           const Clock& clock = RealClock());

// A context that never ends but carries `parent`'s values: for work that
// outlives the call that started it.
Context WithoutCancel(const Context& parent);

// A key for values carried by contexts; its address is its identity.
template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace detail {
Context WithValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
std::shared_ptr<const void> Value(const Context& ctx, const void* key);
}  // namespace detail

// A context that ends with `parent` and carries `value` under `key`.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return detail::WithValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// The nearest value under `key`, or null when no context on the way up has one.
template <typename T>
std::shared_ptr<const T> Value(const Context& ctx, const ContextKey<T>& key) {
  return std::static_pointer_cast<const T>(detail::Value(ctx, &key));
}

// A context ended when its scope ends: `ScopedCancel c(WithTimeout(...));`
class ScopedContext {
 public:
  template <typename Cancel>
  explicit ScopedContext(std::pair<Context, Cancel> p)
      : ctx_(std::move(p.first)), cancel_([c = std::move(p.second)] { callCancel(c); }) {}
  ~ScopedContext() { cancel_(); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: used as a Context
  void Cancel() { cancel_(); }

 private:
  static void callCancel(const CancelFunc& c) { c(); }
  static void callCancel(const CancelCauseFunc& c) { c(kErrCanceled); }
  Context ctx_;
  std::function<void()> cancel_;
};

}  // namespace varnel
