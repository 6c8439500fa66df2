#include "internal/net/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "internal/base/log.h"
#include "internal/net/http.h"

namespace varnel::net {

const Error kErrNoDescriptors = Error::Sentinel("net: too many open files");

}  // namespace varnel::net

namespace varnel::net::detail {

namespace {
// The driver this thread is inside of, if any.
thread_local Driver* tl_inside = nullptr;
// The driver whose loop of its own this thread waits in, if any.
thread_local Driver* tl_polling = nullptr;
// The driver this thread waits on in Await, if any.
thread_local Driver* tl_awaiting = nullptr;
// Its address marks this thread as a Waiter's owner, and a parked wait's.
thread_local char tl_mark = 0;
// The way of the socket this thread's waits depend on (AwaitWay).
thread_local Way tl_way = Way::kAny;

// The descriptors a loop takes: epoll, its eventfd and timerfd on Linux;
// kqueue and a pipe on macOS.
constexpr int kLoopDescriptors = 3;

// Whether the process can open a loop's descriptors now; the refusal's
// code when it cannot.
int canOpenLoop() {
  std::array<int, kLoopDescriptors> fds;
  fds.fill(-1);
  int err = 0;
#if defined(__linux__)
  const int piped = ::pipe2(fds.data(), O_CLOEXEC);
#else
  const int piped = ::pipe(fds.data());
#endif
  if (piped != 0) {
    err = errno;
  } else {
    for (size_t i = 2; i < fds.size() && err == 0; ++i) {
      fds[i] = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
      if (fds[i] < 0) err = errno;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return err;
}

}  // namespace

// The usual refusal costs no exception and no half-made loop; one that
// comes after the look (another thread took the descriptors meanwhile)
// still comes back from OpenLoop, as Asio's.
error_code LoopRefused() noexcept {
  const int err = canOpenLoop();
  return err == 0 ? error_code() : error_code(err, boost::system::system_category());
}

// A timer made here makes them now.
error_code OpenLoop(asio::io_context& ioc) noexcept {
  return Acquire([&] { asio::steady_timer warm(ioc); });
}

void RunLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      // A handler threw: its operation has ended (its OpHandler went with
      // the exception); the others are served on.
      LogHandlerFault("net: a loop's handler");
    }
  }
}

namespace {
class HandlerLostCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "varnel.net.loop"; }
  std::string message(int) const override { return "the connection's event loop failed the operation"; }
};
}  // namespace

error_code HandlerLost() noexcept {
  static const HandlerLostCategory category;
  return error_code(1, category);
}

void LogHandlerFault(std::string_view where) noexcept {
  try {
    std::string what = "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Logger::Default()->Warn(std::string(where) + " threw; its operation ends", {{"err", what}});
  } catch (...) {
    // No memory even for the line: the operation still ends.
  }
}

error_code ThrownCode() noexcept {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    return e.code();  // Asio's, for a descriptor
  } catch (const std::system_error& e) {
    // The standard library's, for a thread.
    return error_code(e.code().value(), e.code().category() == std::system_category()
                                            ? boost::system::system_category()
                                            : boost::system::generic_category());
  } catch (const std::bad_alloc&) {
    return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  } catch (...) {
    return boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
  }
}

Acquired<std::shared_ptr<Driver>> Driver::New() {
  std::shared_ptr<Driver> d;
  if (error_code ec = MakeLoop([&]() -> asio::io_context& {
        d = std::make_shared<Driver>(Kind::kOwnLoop, nullptr);
        return d->ioc_;
      }))
    return std::unexpected(ec);
  return d;
}

std::shared_ptr<Driver> Driver::On(const Reactor& r) {
  return std::make_shared<Driver>(Kind::kReactor, r.next());
}

Acquired<std::unique_ptr<Reactor>> Reactor::Start(int loops) {
  std::unique_ptr<Reactor> r(new Reactor());
  if (error_code ec = Acquire([&] {
        r->loops_.reserve(loops);
        r->threads_.reserve(loops);
      }))
    return std::unexpected(ec);
  for (int i = 0; i < loops; ++i) {
    std::shared_ptr<Loop> loop;
    // The loop's descriptors are all taken when the server starts rather
    // than with some later connection.
    error_code ec = MakeLoop([&]() -> asio::io_context& {
      loop = std::make_shared<Loop>();
      loop->guard.emplace(loop->ioc.get_executor());
      return loop->ioc;
    });
    // Each thread holds a share of its loop, so the loop is never freed
    // under a thread that still runs it.
    if (!ec) ec = Acquire([&] { r->threads_.emplace_back([loop] { RunLoop(loop->ioc); }); });
    if (ec) {
      // Fewer loops serve as well, only slower; with none the waiters
      // would sleep for ever, so the first refusal is the caller's. The
      // loops started are stopped and joined by r's end.
      if (r->threads_.empty()) return std::unexpected(ec);
      break;
    }
    r->loops_.push_back(std::move(loop));  // reserved: cannot throw
  }
  return r;
}

std::shared_ptr<Reactor::Loop> Reactor::next() const {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Reactor::~Reactor() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->ioc.stop();
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    std::thread& t = threads_[i];
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      continue;
    }
    t.join();
    // What the loop had not run yet when it stopped, such as the end of a
    // read cancelled by a connection's close, runs here: its handler holds
    // the connection, whose driver holds this loop, and left queued it
    // would keep all three alive for ever.
    asio::io_context& ioc = loops_[i]->ioc;
    ioc.restart();
    try {
      ioc.poll();
    } catch (...) {
      LogHandlerFault("net: a stopped loop's handler");
    }
  }
}

Acquired<std::shared_ptr<Driver>> Driver::Shared() {
  // Never destroyed, as the driver.
  static std::atomic<std::shared_ptr<Driver>*> made{nullptr};
  static Mutex& making = *new Mutex;
  if (std::shared_ptr<Driver>* d = made.load(std::memory_order_acquire)) return *d;
  MutexLock lock(making);
  if (std::shared_ptr<Driver>* d = made.load(std::memory_order_acquire)) return *d;
  std::shared_ptr<Driver>* kept = nullptr;
  std::shared_ptr<Driver> d;
  error_code ec = MakeLoop([&]() -> asio::io_context& {
    d = std::make_shared<Driver>(Kind::kThreaded, nullptr);
    return d->ioc_;
  });
  if (!ec) ec = Acquire([&] { kept = new std::shared_ptr<Driver>(std::move(d)); });
  if (ec) return std::unexpected(ec);
  Driver* raw = kept->get();
  if ((ec = Acquire([raw] { std::thread([raw] { RunLoop(raw->ioc_); }).detach(); }))) {
    delete kept;
    return std::unexpected(ec);
  }
  made.store(kept, std::memory_order_release);
  return *kept;
}

Driver::Driver(Kind kind, std::shared_ptr<Reactor::Loop> loop) : kind_(kind), shared_loop_(std::move(loop)) {
  // A loop of its own never runs out of work: the thread polling it sleeps
  // in it until a wait ends or it is interrupted.
  if (kind_ != Kind::kReactor) guard_.emplace(ioc_.get_executor());
}

bool Driver::InLoop() const {
  if (kind_ == Kind::kThreaded) return ioc_.get_executor().running_in_this_thread();
  return tl_inside == this;
}

// Left out of the thread-safety analysis, as drain.
Driver* Driver::enter(MutexLock& lock) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  setInside(true);
  lock.Unlock();
  return std::exchange(tl_inside, this);
}

// Left out of the thread-safety analysis: it lets go of and retakes a lock
// handed in by reference, which the analysis cannot follow.
void Driver::drain(MutexLock& lock, Driver* outer) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  tl_inside = this;
  for (;;) {
    if (!local_.empty()) {
      lock.Unlock();
      runLocal();
      lock.Lock();
      continue;
    }
    if (queue_.empty()) break;
    Work fn = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      fn();
    } catch (...) {
      // As in runInside.
      LogHandlerFault("net: a connection's step");
    }
    fn = nullptr;  // what it holds goes outside the lock too
    runLocal();
    lock.Lock();
  }
  tl_inside = outer;
  setInside(false);
  if (sleepers_ > 0) cv_.notify_all();
}

void Driver::runLocal() {
  // What a step defers comes after it, in order; the vector keeps its room.
  for (size_t i = 0; i < local_.size(); ++i) {
    Work fn = std::move(local_[i]);
    try {
      fn();
    } catch (...) {
      // As in runInside.
      LogHandlerFault("net: a connection's step");
    }
  }
  local_.clear();
}

void Driver::interruptPoller() {
  if (polling_ && tl_polling != this) asio::post(ioc_, [] {});
}

void Driver::Defer(Work fn) {
  if (kind_ == Kind::kThreaded) {
    asio::post(ioc_, std::move(fn));
    return;
  }
  if (tl_inside == this) {
    // This thread is inside: it runs it before it leaves, and nobody else
    // touches its own queue.
    local_.push_back(std::move(fn));
    return;
  }
  MutexLock lock(mu_);
  if (inside_ || tl_polling == this) {
    // The thread inside runs it before it leaves; the polling thread once
    // its wait returns.
    queue_.push_back(std::move(fn));
    return;
  }
  if (sleepers_ > 0 || polling_) {
    // A wake-up for a thread that waits: that thread runs it.
    queue_.push_back(std::move(fn));
    if (sleepers_ > 0) cv_.notify_all();
    interruptPoller();
    return;
  }
  // Nobody waits: the wake-up runs here, so nothing is left in the queue
  // for a connection nobody drives any more. What it runs may drop the
  // other shares of this driver.
  std::shared_ptr<Driver> self = weak_from_this().lock();
  if (!self) return;
  Driver* outer = enter(lock);
  try {
    fn();
  } catch (...) {
    // As in runInside.
    LogHandlerFault("net: a connection's step");
  }
  fn = nullptr;
  runLocal();
  lock.Lock();
  drain(lock, outer);
  // Let go before `self`, which may be the last share and free this driver
  // with its mutex.
  lock.Unlock();
}

void Driver::RunUntil(const Waiter& w) {
  // An operation that finished on this thread as it started (a write the
  // socket took at once) costs no lock round here.
  if (w.Done()) return;
  MutexLock lock(mu_);
  for (;;) {
    if (w.Done()) return;
    if (kind_ != Kind::kThreaded && !inside_ && !queue_.empty()) {
      setInside(true);
      drain(lock, std::exchange(tl_inside, this));
      continue;
    }
    if (const int i = ownParked(); i >= 0 && !parked_out_[i]) {
      Parked* p = parked_[i];
      if (tl_awaiting == this) {
        // This thread blocks in the socket, outside the connection, so the
        // steps of the others still run meanwhile.
        parked_out_[i] = true;
        lock.Unlock();
        p->Block();
        lock.Lock();
        parked_out_[i] = false;
      }
      // Else it no longer waits in Await: it goes through the loop.
      setParked(i, nullptr, nullptr);
      // Resumed by this thread, ahead of anything queued meanwhile: one
      // that finds another inside waits a moment for it to leave rather
      // than leave the completion to it, which would then have to wake
      // this thread; past that moment the one inside runs it.
      if (!waitOutside(lock)) {
        queue_.push_front([p] { p->Resume(); });
        continue;
      }
      auto resume = [p] { p->Resume(); };
      runInside(lock, resume);
      continue;
    }
    if (kind_ == Kind::kOwnLoop && !polling_) {
      polling_ = true;
      lock.Unlock();
      tl_polling = this;
      try {
        ioc_.run_one();
      } catch (...) {
        // A handler threw; its operation has ended, the others still run.
        LogHandlerFault("net: a connection's loop");
      }
      tl_polling = nullptr;
      lock.Lock();
      polling_ = false;
      if (sleepers_ > 0) cv_.notify_all();
      continue;
    }
    ++sleepers_;
    cv_.wait(lock.native());
    --sleepers_;
  }
}

AwaitWay::AwaitWay(Way way) : before_(std::exchange(tl_way, way)) {}
AwaitWay::~AwaitWay() { tl_way = before_; }

// Left out of the thread-safety analysis, as drain.
bool Driver::waitOutside(MutexLock& lock) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  if (!inside_) return true;
  // What a thread does inside takes microseconds: a short spin without
  // the lock mostly sees it leave, where sleeping would cost both threads
  // a system call.
  lock.Unlock();
  for (int i = 0; i < kSpins && inside_now_.load(std::memory_order_relaxed); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  lock.Lock();
  return !inside_;
}

int Driver::ownParked() const {
  for (int i = 0; i < kParkSlots; ++i) {
    if (parked_[i] != nullptr && parked_by_[i].load(std::memory_order_relaxed) == &tl_mark) return i;
  }
  return -1;
}

bool Driver::Park(Parked* p, Way way) {
  if (kind_ == Kind::kThreaded || tl_awaiting != this) return false;
  if (awaiting_.load(std::memory_order_relaxed) != 1 && (way == Way::kAny || tl_way != way)) return false;
  MutexLock lock(mu_);
  if (ownParked() >= 0) return false;
  for (int i = 0; i < kParkSlots; ++i) {
    if (parked_[i] == nullptr) {
      setParked(i, p, &tl_mark);
      return true;
    }
  }
  return false;
}

Driver::Unparked Driver::Unpark(Parked* p) {
  MutexLock lock(mu_);
  for (int i = 0; i < kParkSlots; ++i) {
    if (parked_[i] != p) continue;
    if (parked_out_[i]) return Unparked::kOut;
    setParked(i, nullptr, nullptr);
    return Unparked::kTaken;
  }
  return Unparked::kNone;
}

Driver* Driver::BeginAwait(Waiter* w) {
  if (w != nullptr) {
    MutexLock lock(mu_);
    w->serial_ = ++next_serial_;
    live_.push_back(w);
  }
  awaiting_.fetch_add(1, std::memory_order_relaxed);
  return std::exchange(tl_awaiting, this);
}

void Driver::EndAwait(Driver* before, Waiter* w) {
  tl_awaiting = before;
  awaiting_.fetch_sub(1, std::memory_order_relaxed);
  // A wait left behind by an operation this thread no longer waits for
  // goes to the loop. Only this thread parks its waits, so when it sees
  // none there is none of its own.
  if (w == nullptr && std::none_of(parked_by_.begin(), parked_by_.end(), [](const auto& by) {
        return by.load(std::memory_order_acquire) == &tl_mark;
      }))
    return;
  Parked* p = nullptr;
  {
    MutexLock lock(mu_);
    if (w != nullptr) std::erase(live_, w);
    const int i = ownParked();
    if (i < 0 || parked_out_[i]) return;
    p = parked_[i];
    setParked(i, nullptr, nullptr);
  }
  Enter([p] { p->Resume(); });
}

void Driver::AbortWait(uint64_t serial) {
  Waiter* w = nullptr;
  {
    MutexLock lock(mu_);
    for (Waiter* live : live_) {
      // Looked at under the lock: a finished one may go as soon as its
      // thread has taken it off the list.
      if (live->serial_ == serial && !live->Done()) w = live;
    }
  }
  // Inside the connection nothing finishes it meanwhile, so it stays
  // until the abort has run: its thread waits for it to be done.
  if (w != nullptr) w->Abort();
}

void Driver::Run(const std::function<void()>& fn) {
  if (InLoop()) {
    fn();
    return;
  }
  Waiter w(*this);
  Enter([&fn, &w] {
    fn();
    w.Finish(error_code{}, 0);
  });
  RunUntil(w);
}

void Driver::Complete(std::atomic<bool>& done) {
  // Under the lock the sleepers look at `done` with: the waiting thread may
  // drop the last share of this driver as soon as it sees it, so nothing of
  // the driver is touched once the lock is let go.
  MutexLock lock(mu_);
  done.store(true, std::memory_order_release);
  if (sleepers_ > 0) cv_.notify_all();
  interruptPoller();
}

namespace {
// A thread's kept blocks: a few, each of the size it was made with rounded
// up, so blocks of nearby sizes serve one another.
constexpr size_t kKeptBlocks = 8;
constexpr size_t kKeptMax = 4096;
constexpr size_t kGrain = 64;
struct KeptBlocks {
  struct Block {
    void* p = nullptr;
    size_t size = 0;
  };
  std::array<Block, kKeptBlocks> blocks;
  ~KeptBlocks() {
    for (Block& b : blocks) ::operator delete(b.p);
  }
};
thread_local KeptBlocks tl_kept;

size_t rounded(size_t size) { return (size + kGrain - 1) / kGrain * kGrain; }
}  // namespace

void* OpAllocate(size_t size, size_t align) {
  if (align > alignof(std::max_align_t)) return ::operator new(size, std::align_val_t(align));
  const size_t want = rounded(size);
  if (want <= kKeptMax) {
    for (KeptBlocks::Block& b : tl_kept.blocks) {
      if (b.p != nullptr && b.size >= want) return std::exchange(b.p, nullptr);
    }
  }
  return ::operator new(want);
}

void OpDeallocate(void* p, size_t size, size_t align) noexcept {
  if (p == nullptr) return;
  if (align > alignof(std::max_align_t)) {
    ::operator delete(p, std::align_val_t(align));
    return;
  }
  // Its true size may be larger (a kept block serves smaller ones); the
  // size asked for is what it is known to hold.
  const size_t have = rounded(size);
  if (have <= kKeptMax) {
    for (KeptBlocks::Block& b : tl_kept.blocks) {
      if (b.p == nullptr) {
        b = {p, have};
        return;
      }
    }
  }
  ::operator delete(p);
}

Waiter::Waiter(Driver& d) : d_(d), owner_(&tl_mark) {}

bool Waiter::NextStep() noexcept {
  starting_.store(true, std::memory_order_relaxed);
  bool next = false;
  error_code failed;
  try {
    next = Step();
  } catch (...) {
    LogHandlerFault("net: an operation's next step");
    failed = ThrownCode();
  }
  starting_.store(false, std::memory_order_relaxed);
  if (!failed && dropped_.exchange(false, std::memory_order_relaxed)) failed = HandlerLost();
  if (!failed) return next;
  Finish(failed, 0);
  return true;
}

void Waiter::Dropped() {
  // While its start runs, the start finishes it once it has returned: a
  // finish now could wake the waiting thread, which may free this waiter
  // before the start looks at it again.
  if (starting_.load(std::memory_order_relaxed)) {
    dropped_.store(true, std::memory_order_relaxed);
    return;
  }
  Finish(HandlerLost(), 0);
}

void Waiter::Finish(error_code ec, size_t n) {
  Then(ec);
  ec_ = ec;
  n_ = n;
  if (owner_ == &tl_mark) {
    // Finished on the waiting thread itself, which is awake and looks
    // at done_ next.
    done_.store(true, std::memory_order_release);
    return;
  }
  d_.Complete(done_);
}

StopFunc AbortOnEnd(const Context& ctx, const std::shared_ptr<Driver>& d, uint64_t serial) {
  return ctx.AfterFunc([wd = std::weak_ptr<Driver>(d), serial] {
    std::shared_ptr<Driver> drv = wd.lock();
    if (!drv) return;
    // The queued step lives in the driver's queue, so the driver outlives it.
    Driver* raw = drv.get();
    drv->Dispatch([raw, serial] { raw->AbortWait(serial); });
  });
}

Error OpError(std::string_view what, const OpResult& r, const Context& ctx) {
  if (r.ctx_ended) {
    Status err = ctx.Err();
    if (!err) return Wrap(err.error(), what);
  }
  return CodeError(what, r.ec);
}

error_code DescriptorsWanting() noexcept {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  return err == EMFILE || err == ENFILE ? error_code(err, asio::error::get_system_category()) : error_code();
}

error_code LookupFailure(error_code ec) noexcept {
  if (!ec || ec == asio::error::operation_aborted) return ec;
  const error_code want = DescriptorsWanting();
  return want ? want : ec;
}

Error CodeError(std::string_view what, const error_code& ec) {
  std::string text = fmt::format("{}: {}", what, ec.message());
  if (ec == error_code(EMFILE, asio::error::get_system_category()) ||
      ec == error_code(ENFILE, asio::error::get_system_category()))
    return Error::WithCause(std::move(text), kErrNoDescriptors);
  return Error(std::move(text));
}

}  // namespace varnel::net::detail
