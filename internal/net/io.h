// Internal to net: the I/O loops and the bridge from their asynchronous
// operations to blocking calls that honour a Context.
//
// Every connection has a Driver of its own, which no thread owns: the
// thread that blocks on one of the connection's operations runs it itself,
// on its own stack, whenever no other thread is inside the connection.
// When that thread is the connection's only waiter (a server's handler
// reading its requests, a client's round trip), a read or write of a plain
// socket is its own blocking system call, made outside the connection as a
// synchronous program makes it (Driver::Park): no loop, no hop between
// threads, and the loop does not even watch the socket. When several
// threads wait on one connection (the hub link's reader, writer and
// pinger), none may block where the others cannot wake it: a thread whose
// waits depend on one way of the socket alone (a websocket's reader on its
// reads, its writer on its writes) still blocks in that way, so a reader
// and a writer each block in the kernel on their own thread at once, as
// the socket is full-duplex; any other is tried straight away, and only
// when it would block does the operation go to a loop, which hands it back
// to a waiting thread. The connection's Asio and Beast objects are never
// touched by two threads at once: a thread that finds another inside
// waits a moment for it to leave and then runs its own step itself (the
// start of what it waits for, the end of its blocking call), rather than
// leave it to the one inside and be woken for the end. A step that is no
// thread's own (a close from another thread), or one whose thread still
// finds another inside after that moment, is queued, and the one inside
// runs it before it leaves.
//
// An operation costs no allocation and few lock rounds of its own: its
// waiter lives on the waiting thread's stack and holds what it runs by
// reference, a context that can never end arms no wake-up, a completion
// that the thread inside defers itself waits in a queue only it touches,
// and what Beast and Asio allocate per operation comes from a small cache
// of the thread (OpAllocator).
//
// What the waits go to:
//  - A server's connections share the server's Reactor: a loop of their
//    own would cost each connection three descriptors more than its socket
//    (Linux's epoll, eventfd and timerfd; kqueue and a pipe on macOS), and a
//    listener under an open-files limit of 256 would run out long before
//    its connections do. The reactor's threads only hand wake-ups over.
//  - A connection the process dials (the hub link, a tunnel, a proxied
//    upstream) has a loop of its own, which the waiting thread runs itself,
//    so a wake-up costs no hop between threads.
//  - One shared Driver runs on a thread of its own (Shared()): it serves
//    the work that belongs to no connection, such as name lookups, and the
//    waits of the small blocking TCP connections (tcp.h).
//
// A loop's descriptors, like a socket's, can be refused at any moment: any
// local process can fill the open-files table through a listener. Asio
// throws then, so everything here that takes descriptors or threads for a
// loop answers an error code instead (Acquired), which fails that one
// operation: a loop is made whole when its driver or reactor is, never
// lazily with some later socket.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel::net::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class Waiter;
class Driver;

// Something made with descriptors, threads or memory that may be refused,
// or the error code of the refusal.
template <typename T>
using Acquired = std::expected<T, error_code>;

// The error code of what a making of Asio objects threw: a refused
// descriptor (Asio's system_error) or thread (the standard library's), or
// no memory.
error_code ThrownCode() noexcept;

// The error of an operation whose handler was destroyed without being
// called: a handler of the loop threw past it (a parser's fault, no
// memory), and the operation ends with this rather than never.
error_code HandlerLost() noexcept;

// Inside a catch: logs what a handler run by a loop threw (`where` names
// the loop), which ends only its own operation or connection.
void LogHandlerFault(std::string_view where) noexcept;

// A loop's own thread: runs it until it is stopped. A handler that throws
// ends its own operation or connection (a coroutine's frame goes with its
// handler), is logged, and the loop serves the others on.
void RunLoop(asio::io_context& ioc);

// Runs make, which builds Asio objects; what they throw comes back as its
// error code (none when it succeeded).
template <typename F>
error_code Acquire(F&& make) noexcept {
  try {
    make();
    return {};
  } catch (...) {
    return ThrownCode();
  }
}

// Whether a loop's descriptors can be had now, found without making
// anything (Asio answers a refused loop only by throwing): their refusal,
// or none.
error_code LoopRefused() noexcept;
// Opens the descriptors of a made context (its epoll, eventfd and timerfd,
// which Asio opens with the context's first I/O object, be it a timer
// member of what holds it), or answers their refusal.
error_code OpenLoop(asio::io_context& ioc) noexcept;

// Makes a loop whole or refuses it whole: `make` builds what the loop
// holds (its context, timers, guard) and answers the context, whose
// descriptors are then opened, all where a refusal is caught; the usual
// refusal is found before anything is made. Every loop made while the
// process is up comes from here, its thread started only after: a loop
// made partly, or whose descriptors some later object opens, would throw
// where nothing catches it.
template <typename Make>
error_code MakeLoop(Make&& make) noexcept {
  if (error_code refused = LoopRefused()) return refused;
  asio::io_context* ioc = nullptr;
  if (error_code ec = Acquire([&] { ioc = &make(); })) return ec;
  return OpenLoop(*ioc);
}

// A read or write of a connection's socket left for the thread waiting on
// the connection to do itself, blocking in the socket as a synchronous
// program does.
class Parked {
 public:
  // Outside the connection, on the waiting thread: the blocking call. Only
  // the socket (or its shutdown) ends it.
  virtual void Block() = 0;
  // Inside the connection, after Block, or when the wait is handed back to
  // the loop without it: ends the operation or tries it again.
  virtual void Resume() = 0;

 protected:
  ~Parked() = default;
};

// Which way of a connection's socket a wait depends on.
enum class Way { kAny, kRead, kWrite };

// While it lives, the waits of this thread depend on one way of their
// connection's socket only: a websocket's reader on the socket's reads
// (every frame it waits for comes through them), its writer on its writes
// (a write waits for no read). Such a thread may block in that way of the
// socket while other threads wait on the connection too (Driver::Park).
class AwaitWay {
 public:
  explicit AwaitWay(Way way);
  ~AwaitWay();
  AwaitWay(const AwaitWay&) = delete;
  AwaitWay& operator=(const AwaitWay&) = delete;

 private:
  Way before_;
};

// Loops for the waits of one server's connections, a thread each; a
// connection's waits all go to one of them. Several loops of one thread
// each rather than one loop of several threads: Asio hands a handler that
// the thread in epoll found to another idle thread of the loop, which would
// cost a hop per wake-up, and one thread alone would wake every connection.
class Reactor {
 public:
  struct Loop {
    asio::io_context ioc{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  // Up to `loops` loops with their descriptors and threads: fewer when
  // some cannot be had now, the refusal when not even one can.
  static Acquired<std::unique_ptr<Reactor>> Start(int loops);
  // Stops the loops and joins their threads (a thread of its own that drops
  // the last share goes on alone until its run ends; its loop outlives it).
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The loop of the next connection, in turn.
  std::shared_ptr<Loop> next() const;

 private:
  Reactor() = default;
  // Index by index: a loop's thread runs loops_[i]; both are reserved
  // whole before any thread starts.
  std::vector<std::shared_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  mutable std::atomic<size_t> next_{0};
};

// The executor of a connection's Asio and Beast objects: what they queue
// runs inside the connection, on whichever thread is inside it.
class DriverExecutor {
 public:
  DriverExecutor(Driver* d, asio::execution_context* ctx) : d_(d), ctx_(ctx) {}
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  DriverExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <typename F>
  void execute(F&& f) const;
  friend bool operator==(const DriverExecutor& a, const DriverExecutor& b) noexcept { return a.d_ == b.d_; }
  friend bool operator!=(const DriverExecutor& a, const DriverExecutor& b) noexcept { return a.d_ != b.d_; }

 private:
  Driver* d_;
  asio::execution_context* ctx_;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  using Work = std::move_only_function<void()>;

  // A connection with a loop of its own, run by the threads that wait on it;
  // the loop's descriptors are taken here.
  static Acquired<std::shared_ptr<Driver>> New();
  // A connection whose waits go to r's loop, which has its descriptors.
  static std::shared_ptr<Driver> On(const Reactor& r);
  // The process's shared loop, run by a thread of its own and never
  // destroyed (threads may still use the network while the process exits).
  // Made with its first use; a refusal then is that use's, and the next
  // use tries again.
  static Acquired<std::shared_ptr<Driver>> Shared();

  enum class Kind { kOwnLoop, kReactor, kThreaded };
  Driver(Kind kind, std::shared_ptr<Reactor::Loop> loop);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // What the connection's sockets and timers are made with.
  asio::any_io_executor executor() {
    if (kind_ == Kind::kThreaded) return ioc_.get_executor();
    return DriverExecutor(this, &loopContext());
  }
  // What a connection's stream runs its Beast operations with (never on
  // the shared loop's driver).
  DriverExecutor streamExecutor() { return DriverExecutor(this, &loopContext()); }
  // The loop the connection's waits go to.
  asio::io_context& loopContext() { return shared_loop_ ? shared_loop_->ioc : ioc_; }
  // Whether this thread is inside the connection now.
  bool InLoop() const;

  // Runs fn inside the connection: at once on this thread when no other is
  // inside, else by the one inside, before it leaves.
  template <typename F>
  void Enter(F&& fn) VARNEL_EXCLUDES(mu_);
  // As Enter, for a thread that waits for what fn starts: when another
  // thread is inside, this one waits a moment for it to leave and runs fn
  // itself, rather than leave fn to it (which would then do the
  // operation's work on its own thread and wake this one for the end).
  template <typename F>
  void EnterToWait(F&& fn) VARNEL_EXCLUDES(mu_);
  // Queues fn to run inside the connection, after what runs now; from the
  // thread inside, or from a loop handing a wake-up over.
  void Defer(Work fn) VARNEL_EXCLUDES(mu_);
  // Returns once w has finished, running the connection's queued steps and
  // its loop's waits on this thread meanwhile whenever no other thread
  // does.
  void RunUntil(const Waiter& w) VARNEL_EXCLUDES(mu_);
  // Runs fn inside the connection without waiting for it (closing sockets,
  // from any thread).
  void Dispatch(Work fn) { Enter(std::move(fn)); }
  // Runs fn inside the connection and waits for it to return.
  void Run(const std::function<void()>& fn) VARNEL_EXCLUDES(mu_);
  // Marks a Waiter done and wakes its thread.
  void Complete(std::atomic<bool>& done) VARNEL_EXCLUDES(mu_);
  // Inside the connection: aborts the wait numbered `serial` unless it
  // has finished (or was never one).
  void AbortWait(uint64_t serial) VARNEL_EXCLUDES(mu_);

  // Inside the connection, for a read or write of its socket (`way`):
  // leaves it to this thread to do blocking (p->Block, outside the
  // connection, then p->Resume inside), so the wake-up is the kernel's,
  // with no loop and no hop between threads. Only while this thread waits
  // in Await, and only when it is the connection's only waiter or its
  // waits depend on that way alone (AwaitWay): nothing interrupts the
  // blocking call but the socket itself (or its shutdown), so the thread
  // blocks only where its own operation has to go through anyway, and
  // every other waiter still runs the loop and the connection's steps
  // meanwhile. A read and a write of one socket may so block at once, on
  // two threads; a thread blocks in one call at a time. False when it
  // must go through the loop.
  bool Park(Parked* p, Way way) VARNEL_EXCLUDES(mu_);
  // Inside the connection: takes p back unless a thread blocks in it now
  // (kOut: shut the socket down to end that call; the thread resumes p
  // when it is back).
  enum class Unparked { kNone, kTaken, kOut };
  Unparked Unpark(Parked* p) VARNEL_EXCLUDES(mu_);
  // Await's count of the threads waiting on this connection; Begin
  // answers what EndAwait takes back. An abortable wait (`w`, for a
  // context that can end) is numbered and listed for AbortWait meanwhile.
  Driver* BeginAwait(Waiter* w) VARNEL_EXCLUDES(mu_);
  void EndAwait(Driver* before, Waiter* w) VARNEL_EXCLUDES(mu_);

 private:
  // With inside_ taken by this thread: runs the queue until it is empty,
  // then leaves and wakes the sleepers, one of which may go on. `outer` is
  // the connection this thread was inside before (an abort that closes
  // another connection's stream), which it is inside again after.
  void drain(MutexLock& lock, Driver* outer) VARNEL_REQUIRES(mu_);
  // With no thread inside: goes inside, runs fn and drains the queue.
  template <typename F>
  void runInside(MutexLock& lock, F& fn) VARNEL_REQUIRES(mu_);
  // Takes inside_ for this thread and lets go of the lock; answers `outer`
  // for drain.
  Driver* enter(MutexLock& lock) VARNEL_RELEASE(mu_);
  // Makes the thread polling the connection's own loop look again.
  void interruptPoller() VARNEL_REQUIRES(mu_);
  // With inside_ taken by this thread: runs what it deferred itself.
  void runLocal();
  // With the lock: waits a moment for the thread inside to leave; false
  // when one is inside still (the step is queued for it then, so no thread
  // waits for ever while others keep coming in).
  bool waitOutside(MutexLock& lock) VARNEL_REQUIRES(mu_);
  void setInside(bool inside) VARNEL_REQUIRES(mu_) {
    inside_ = inside;
    inside_now_.store(inside, std::memory_order_relaxed);
  }
  // The wait this thread parked, if any.
  int ownParked() const VARNEL_REQUIRES(mu_);
  void setParked(int i, Parked* p, const void* by) VARNEL_REQUIRES(mu_) {
    parked_[i] = p;
    parked_by_[i].store(by, std::memory_order_release);
  }

  const Kind kind_;
  // The reactor's loop the waits go to; null for a loop of its own.
  // Declared before the loop of its own, which it outlives.
  const std::shared_ptr<Reactor::Loop> shared_loop_;
  mutable asio::io_context ioc_;  // unused (and never run) on a reactor
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_ VARNEL_GUARDED_BY(mu_);
  // What the thread inside deferred itself (a completion), run before it
  // leaves without the lock; only that thread touches it, and it is empty
  // whenever no thread is inside.
  std::vector<Work> local_;
  bool inside_ VARNEL_GUARDED_BY(mu_) = false;  // a thread runs the connection's steps
  std::atomic<bool> inside_now_{false};         // inside_, for a spin without the lock
  static constexpr int kSpins = 8000;
  bool polling_ VARNEL_GUARDED_BY(mu_) = false;  // a thread waits in the loop of its own
  int sleepers_ VARNEL_GUARDED_BY(mu_) = 0;      // threads waiting in RunUntil
  std::atomic<int> awaiting_{0};                 // threads inside Await
  // The waits left to waiting threads (Park), one a way at most: each
  // slot's wait, the thread that parked it (its mark, for that thread to
  // look at without the lock: only it parks its waits, so it always sees
  // its own), and whether that thread is out waiting for it in the socket.
  static constexpr int kParkSlots = 2;
  std::array<Parked*, kParkSlots> parked_ VARNEL_GUARDED_BY(mu_){};
  std::array<std::atomic<const void*>, kParkSlots> parked_by_{};
  std::array<bool, kParkSlots> parked_out_ VARNEL_GUARDED_BY(mu_){};
  // The abortable waits now (AbortWait looks them up by number).
  std::vector<Waiter*> live_ VARNEL_GUARDED_BY(mu_);
  uint64_t next_serial_ VARNEL_GUARDED_BY(mu_) = 0;
};

template <typename F>
void Driver::Enter(F&& fn) {
  if (InLoop()) {
    fn();
    return;
  }
  if (kind_ == Kind::kThreaded) {
    // fn may drop the last share of this driver: nothing of it is touched
    // after fn.
    asio::post(ioc_, std::forward<F>(fn));
    return;
  }
  MutexLock lock(mu_);
  if (inside_) {
    queue_.emplace_back(std::forward<F>(fn));
    return;
  }
  runInside(lock, fn);
}

template <typename F>
void Driver::EnterToWait(F&& fn) {
  if (InLoop() || kind_ == Kind::kThreaded) return Enter(std::forward<F>(fn));
  MutexLock lock(mu_);
  if (!waitOutside(lock)) {
    queue_.emplace_back(std::forward<F>(fn));
    return;
  }
  runInside(lock, fn);
}

// Left out of the thread-safety analysis, as drain.
template <typename F>
void Driver::runInside(MutexLock& lock, F& fn) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  Driver* outer = enter(lock);
  try {
    fn();
  } catch (...) {
    // A step threw (a parser's fault, no memory): the operation it served
    // has ended with HandlerLost, as its OpHandler went with the exception;
    // the connection's other steps still run.
    LogHandlerFault("net: a connection's step");
  }
  runLocal();
  lock.Lock();
  drain(lock, outer);
}

template <typename F>
void DriverExecutor::execute(F&& f) const {
  d_->Defer(Driver::Work(std::forward<F>(f)));
}

// Where a completion lands; filled by the thread running the loop. It
// lives on the stack of the call that waits for it (Await, Driver::Run),
// which returns only once it is done, so an operation costs no allocation
// of its own.
class Waiter {
 public:
  explicit Waiter(Driver& d);
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Finish(error_code ec, size_t n);
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Runs start, which starts the operation with an OpHandler of this
  // waiter: what start throws, or a handler it lets go of uncalled,
  // finishes the waiter with an error instead of leaving it for ever.
  template <typename F>
  void Start(F&& start) noexcept;
  // From the operation's handler when a step succeeded: Step, guarded as
  // Start is; true when the next step is under way (or the waiter has
  // finished meanwhile).
  bool NextStep() noexcept;
  // An OpHandler of this waiter was destroyed without being called: the
  // operation finishes with HandlerLost, or, while it is being started,
  // once the start has returned.
  void Dropped();
  error_code ec() const { return ec_; }
  size_t bytes() const { return n_; }
  uint64_t serial() const { return serial_; }

  // On the loop, and only while the operation is unfinished: makes it
  // finish at once (closing the socket).
  virtual void Abort() {}
  // On the loop when a step of the operation succeeded: true when it
  // started the next step with an OpHandler of this waiter (one operation
  // made of several, such as writing a batch).
  virtual bool Step() { return false; }

 protected:
  // On the loop when the operation finishes, before the caller wakes: the
  // place to read state the loop owns.
  virtual void Then(error_code) {}

 private:
  friend class Driver;
  Driver& d_;
  // The waiting thread's mark: a waiter finished on its own thread needs
  // no wake-up and no lock.
  const void* const owner_;
  // Its number among the driver's abortable waits, while it is one (0:
  // not one).
  uint64_t serial_ = 0;
  // While Start or NextStep runs what starts an operation, and whether a
  // handler was let go of meanwhile.
  std::atomic<bool> starting_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> done_{false};
  error_code ec_;  // written before done_, read after it
  size_t n_ = 0;
};

// What Beast and Asio allocate per operation (a composed operation's
// state, a type-erased handler) comes in the same few sizes again and
// again: freed blocks are kept in a small cache of the freeing thread and
// handed out again, so an operation costs no trip to malloc.
void* OpAllocate(size_t size, size_t align);
void OpDeallocate(void* p, size_t size, size_t align) noexcept;

template <typename T>
class OpAllocator {
 public:
  using value_type = T;
  OpAllocator() noexcept = default;
  template <typename U>
  OpAllocator(const OpAllocator<U>&) noexcept {}  // NOLINT: rebinding converts
  T* allocate(size_t n) { return static_cast<T*>(OpAllocate(sizeof(T) * n, alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { OpDeallocate(p, sizeof(T) * n, alignof(T)); }
  template <typename U>
  bool operator==(const OpAllocator<U>&) const noexcept {
    return true;
  }
};

// The one completion handler type every Beast operation of the package is
// instantiated with. It is called at most once, and moved, never copied:
// one that is destroyed without having been called (a handler of the loop
// threw past it and the operation's state went with the exception)
// finishes its waiter with HandlerLost, so the thread waiting is woken
// rather than left for ever. The waiter outlives it.
class OpHandler {
 public:
  using allocator_type = OpAllocator<void>;
  explicit OpHandler(Waiter& w) : w_(&w) {}
  OpHandler(OpHandler&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
  OpHandler& operator=(OpHandler&& o) noexcept {
    if (this != &o) {
      drop();
      w_ = std::exchange(o.w_, nullptr);
    }
    return *this;
  }
  OpHandler(const OpHandler&) = delete;
  OpHandler& operator=(const OpHandler&) = delete;
  ~OpHandler() { drop(); }
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(error_code ec) { (*this)(ec, 0); }
  void operator()(error_code ec, size_t n) {
    Waiter* w = std::exchange(w_, nullptr);
    if (w == nullptr) return;
    if (!ec && w->NextStep()) return;
    w->Finish(ec, n);
  }

 private:
  void drop() {
    if (Waiter* w = std::exchange(w_, nullptr)) w->Dropped();
  }
  Waiter* w_;
};

template <typename F>
void Waiter::Start(F&& start) noexcept {
  starting_.store(true, std::memory_order_relaxed);
  error_code failed;
  try {
    start(OpHandler(*this));
  } catch (...) {
    // What the start threw (no thread for a name lookup, no memory) is
    // the operation's error; the handler it had went with it.
    failed = ThrownCode();
  }
  starting_.store(false, std::memory_order_relaxed);
  if (!failed && dropped_.exchange(false, std::memory_order_relaxed)) failed = HandlerLost();
  if (failed && !Done()) Finish(failed, 0);
}

struct OpResult {
  error_code ec;
  size_t bytes = 0;
  bool ctx_ended = false;  // the operation failed because ctx ended
  explicit operator bool() const { return !ec; }
};

// Hands ctx's end to the loop: aborts the wait numbered `serial` there
// unless it has finished first. Holds the driver only weakly, so a wake-up
// arriving late touches nothing freed and keeps nothing alive.
StopFunc AbortOnEnd(const Context& ctx, const std::shared_ptr<Driver>& d, uint64_t serial);

// A waiter running the callables Await was given, held by reference: they
// are Await's arguments, which outlive it.
template <typename AbortFn, typename ThenFn, typename StepFn>
class OpWaiter final : public Waiter {
 public:
  OpWaiter(Driver& d, AbortFn& abort, ThenFn& then, StepFn& step)
      : Waiter(d), abort_(abort), then_(then), step_(step) {}
  void Abort() override {
    if (present(abort_)) abort_();
  }
  bool Step() override {
    if constexpr (std::is_null_pointer_v<std::remove_cv_t<StepFn>>) {
      return false;
    } else {
      return step_(static_cast<Waiter&>(*this));
    }
  }

 protected:
  void Then(error_code ec) override {
    if constexpr (!std::is_null_pointer_v<std::remove_cv_t<ThenFn>>) {
      if (present(then_)) then_(ec);
    }
  }

 private:
  // An empty std::function is no callable.
  template <typename F>
  static bool present(const F& f) {
    if constexpr (std::is_null_pointer_v<F>) {
      return false;
    } else if constexpr (std::is_constructible_v<bool, const F&>) {
      return static_cast<bool>(f);
    } else {
      return true;
    }
  }
  AbortFn& abort_;
  ThenFn& then_;
  StepFn& step_;
};

// Starts an operation on d's loop (start receives the OpHandler) and waits
// for it. When ctx ends first, abort runs on the loop to make the operation
// finish at once (closing the socket); it is skipped when the operation has
// already finished. `then` runs on the loop when the operation finishes,
// before the caller wakes; `step` (given the Waiter) runs on the loop when
// a step succeeded and returns true when it started the next one. A
// context that can never end arms nothing; no operation allocates.
template <typename Abort, typename Start, typename Then = std::nullptr_t, typename Step = std::nullptr_t>
OpResult Await(const Context& ctx, const std::shared_ptr<Driver>& d, Abort&& abort, Start&& start,
               Then&& then = nullptr, Step&& step = nullptr) {
  if (ctx.Done())
    return OpResult{boost::system::errc::make_error_code(boost::system::errc::operation_canceled), 0, true};
  // The thread running the loop must hold a share of it until it is done.
  std::shared_ptr<Driver> keep = d;
  OpWaiter<std::remove_reference_t<Abort>, std::remove_reference_t<Then>, std::remove_reference_t<Step>> w(
      *d, abort, then, step);
  const bool can_end = ctx.CanEnd();
  Driver* before = d->BeginAwait(can_end ? &w : nullptr);
  // It runs before the wait below can end. A start that throws (no
  // thread for a name lookup, no memory) has handed its handler to
  // nobody: the operation fails with what it threw.
  d->EnterToWait([&start, &w] { w.Start(start); });
  StopFunc stop;
  if (can_end) stop = AbortOnEnd(ctx, d, w.serial());
  d->RunUntil(w);
  d->EndAwait(before, can_end ? &w : nullptr);
  if (stop) stop();
  OpResult r{w.ec(), w.bytes(), false};
  r.ctx_ended = r.ec && ctx.Done();
  return r;
}

// A name lookup's failure as its cause. The system's resolver answers "not
// found" when it could not open what it reads (the hosts file, a socket to
// the name server) for want of descriptors: a lookup that failed while the
// process can open none fails as that want (EMFILE), whatever it said.
error_code LookupFailure(error_code ec) noexcept;
// The want of descriptors (EMFILE or ENFILE) when the process cannot open
// one now, else none: for what fails without saying why, such as a load
// of the trust anchors that found no file it could open.
error_code DescriptorsWanting() noexcept;

// "<what>: <cause>", keeping the Context's error as the cause when it ended
// the operation.
Error OpError(std::string_view what, const OpResult& r, const Context& ctx);
// "<what>: <ec's message>", with the identity kErrNoDescriptors when ec is
// a want of descriptors.
Error CodeError(std::string_view what, const error_code& ec);

}  // namespace varnel::net::detail
