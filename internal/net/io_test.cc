#include "internal/net/io.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "internal/base/clock.h"
#include "internal/net/websocket_impl.h"

namespace varnel::net::detail {
namespace {

// A handler the loop had not run when it stopped holds what it holds for
// good unless the reactor runs it on its way out; a cancelled read's end
// holds its connection, whose driver holds the loop, so nothing of the
// three would ever go.
TEST(Reactor, HandlersLeftWhenItStopsStillRun) {
  std::weak_ptr<Reactor::Loop> gone;
  std::atomic<bool> ran{false};
  {
    auto started = Reactor::Start(1);
    ASSERT_TRUE(started);
    std::unique_ptr<Reactor> reactor = std::move(*started);
    std::shared_ptr<Reactor::Loop> loop = reactor->next();
    gone = loop;
    std::atomic<bool> holding{false};
    // Keeps the loop's thread until the loop has been told to stop, so the
    // handler queued behind it is still waiting when the loop's run ends.
    asio::post(loop->ioc, [&holding, l = loop.get()] {
      holding = true;
      while (!l->ioc.stopped()) std::this_thread::yield();
    });
    asio::post(loop->ioc, [&ran, keep = loop] { ran = true; });
    while (!holding) std::this_thread::yield();
    loop.reset();
    reactor.reset();
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(gone.expired());
}

// Two callers taking turns on a context that can end (a call with a time
// limit, as a browser's commands have): a caller that waited for the turn
// gets it once it is free, and never waits for the turn it holds itself.
// A handler that throws inside a connection (a parser's fault, no memory)
// takes the operation's handler with it; the operation still finishes, with
// an error, so the thread waiting on it is woken, and the connection serves
// its next operation. A start that throws fails with what it threw. Both
// kinds of driver: a loop of its own, and a reactor's.
TEST(Driver, AnOperationWhoseHandlerThrewFinishesWithAnError) {
  auto reactor = Reactor::Start(1);
  ASSERT_TRUE(reactor);
  auto own = Driver::New();
  ASSERT_TRUE(own);
  for (const std::shared_ptr<Driver>& d : {*own, Driver::On(**reactor)}) {
    OpResult lost = Await(
        Context::Background(), d, [] {},
        [&d](OpHandler h) {
          asio::post(d->executor(),
                     [h = std::move(h)]() mutable { throw std::length_error("field value too large"); });
        });
    EXPECT_EQ(lost.ec, HandlerLost());
    // A context that can end, whose abort is armed meanwhile.
    ScopedContext ctx(WithCancel(Context::Background()));
    OpResult thrown = Await(
        ctx, d, [] {},
        [](OpHandler h) {
          OpHandler moved = std::move(h);
          throw std::system_error(EAGAIN, std::generic_category(), "thread");
        });
    EXPECT_EQ(thrown.ec.value(), EAGAIN) << thrown.ec.message();
    OpResult next = Await(
        Context::Background(), d, [] {},
        [&d](OpHandler h) {
          asio::post(d->executor(), [h = std::move(h)]() mutable { h(error_code{}, 7); });
        });
    EXPECT_TRUE(next);
    EXPECT_EQ(next.bytes, 7u);
  }
}

// A loop's thread outlives a handler that throws: the handlers after it run.
TEST(RunLoop, AHandlerThatThrowsEndsOnlyItself) {
  asio::io_context ioc{1};
  std::atomic<bool> after{false};
  asio::post(ioc, [] { throw std::runtime_error("a handler's fault"); });
  asio::post(ioc, [&after] { after = true; });
  std::thread t([&ioc] { RunLoop(ioc); });
  t.join();
  EXPECT_TRUE(after);
}

TEST(Turn, CallersThatWaitWithAContextThatCanEndGetTheTurn) {
  Turn turn;
  int held = 0;  // touched only with the turn
  std::atomic<int> failed{0};
  auto take = [&] {
    for (int i = 0; i < 20000; ++i) {
      ScopedContext ctx(WithTimeout(Context::Background(), std::chrono::seconds(10), RealClock()));
      if (!turn.Acquire(ctx)) {
        ++failed;
        return;
      }
      ++held;
      turn.Release();
    }
  };
  std::thread other(take);
  take();
  other.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(held, 40000);
}

}  // namespace
}  // namespace varnel::net::detail
