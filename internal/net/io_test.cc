#include "internal/net/io.h"

#include <atomic>
#include <memory>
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
