#include "internal/net/io.h"

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

namespace varnel::net::detail {

asio::io_context& Loop() {
  // Never destroyed: threads may still use the network while the process
  // exits, and the loop must outlive them.
  static asio::io_context* loop = [] {
    auto* ioc = new asio::io_context(1);
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        ioc->get_executor());
    std::thread([ioc, guard] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          // A handler threw (out of memory); keep serving the others.
        }
      }
    }).detach();
    return ioc;
  }();
  return *loop;
}

void RunOnLoop(const std::function<void()>& fn) {
  if (Loop().get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(Loop(), [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void Waiter::Finish(error_code ec, size_t n) {
  finished_on_loop_ = true;
  if (then_) then_(ec);
  std::lock_guard lock(mu_);
  ec_ = ec;
  n_ = n;
  done_ = true;
  cv_.notify_all();
}

void Waiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

Error OpError(std::string_view what, const OpResult& r, const Context& ctx) {
  if (r.ctx_ended) {
    Status err = ctx.Err();
    if (!err) return Wrap(err.error(), what);
  }
  return Errorf("{}: {}", what, r.ec.message());
}

}  // namespace varnel::net::detail
