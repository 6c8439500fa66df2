// Internal to net: the process's I/O loop and the bridge from its
// asynchronous operations to blocking calls that honour a Context.
//
// Every Asio and Beast object of the package is touched only on the loop's
// one thread; callers post work to it and wait for the completion.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Runs on a thread of its own for the life of the process.
asio::io_context& Loop();

// Runs fn on the loop thread and waits for it to return.
void RunOnLoop(const std::function<void()>& fn);

// Where a completion lands; filled on the loop thread, read by the caller.
class Waiter {
 public:
  // `then` runs on the loop thread when the operation finishes, before the
  // caller wakes: the place to read state the loop owns.
  explicit Waiter(std::function<void(error_code)> then = nullptr) : then_(std::move(then)) {}
  void Finish(error_code ec, size_t n);
  void Wait();
  // Only on the loop thread: true once Finish ran.
  bool FinishedOnLoop() const { return finished_on_loop_; }
  error_code ec() const { return ec_; }
  size_t bytes() const { return n_; }

 private:
  std::function<void(error_code)> then_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  bool finished_on_loop_ = false;  // loop thread only
  error_code ec_;
  size_t n_ = 0;
};

// The one completion handler type every Beast operation of the package is
// instantiated with.
class OpHandler {
 public:
  explicit OpHandler(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
  void operator()(error_code ec) { w_->Finish(ec, 0); }
  void operator()(error_code ec, size_t n) { w_->Finish(ec, n); }

 private:
  std::shared_ptr<Waiter> w_;
};

struct OpResult {
  error_code ec;
  size_t bytes = 0;
  bool ctx_ended = false;  // the operation failed because ctx ended
  explicit operator bool() const { return !ec; }
};

// Starts an operation on the loop (start receives the OpHandler) and waits
// for it. When ctx ends first, abort runs on the loop to make the operation
// finish at once (closing the socket); it is skipped when the operation has
// already finished. `then` is as for Waiter.
template <typename Start>
OpResult Await(const Context& ctx, std::function<void()> abort, Start start,
               std::function<void(error_code)> then = nullptr) {
  if (ctx.Done()) return OpResult{boost::system::errc::make_error_code(
                                      boost::system::errc::operation_canceled),
                                  0, true};
  auto w = std::make_shared<Waiter>(std::move(then));
  asio::post(Loop(), [start = std::move(start), h = OpHandler(w)]() mutable { start(std::move(h)); });
  // The wake-up may still run after this call has returned, so it holds
  // only shares. abort runs on the loop and only while the operation is
  // unfinished, that is while this call still waits: it may refer to the
  // caller's objects.
  StopFunc stop = ctx.AfterFunc([w, abort = std::move(abort)] {
    asio::post(Loop(), [w, abort] {
      if (!w->FinishedOnLoop() && abort) abort();
    });
  });
  w->Wait();
  stop();
  OpResult r{w->ec(), w->bytes(), false};
  r.ctx_ended = r.ec && ctx.Done();
  return r;
}

// "<what>: <cause>", keeping the Context's error as the cause when it ended
// the operation.
Error OpError(std::string_view what, const OpResult& r, const Context& ctx);

}  // namespace varnel::net::detail
