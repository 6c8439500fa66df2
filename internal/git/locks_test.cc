/*
 * Checks the one-slot key locks with real threads, and the checkout keys with real git
 * repositories in temporary folders. The lock tests hold a key while a second taker asks for it,
 * then see what that taker leaves behind. The key test leads checkoutKey through its fallbacks.
 */
#include "internal/git/locks.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WaitUntil;

TEST(CopyLocks, TheSecondHolderWaitsForTheFirst) {
  CopyLocks locks;
  Result<Release> first = locks.lockKey(Context::Background(), "k");
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::thread second([&] {
    Result<Release> r = locks.lockKey(Context::Background(), "k");
    got = true;
    if (r) (*r)();
  });
  // Another key is free meanwhile.
  Result<Release> other = locks.lockKey(Context::Background(), "other");
  ASSERT_TRUE(other);
  (*other)();
  // The flag is set only after lockKey returns, which needs the first token gone, so this holds
  // whatever the timing of the thread.
  EXPECT_FALSE(got.load());
  (*first)();
  second.join();
  EXPECT_TRUE(got.load());
}

TEST(CopyLocks, AnEndedWaitHoldsNothing) {
  CopyLocks locks;
  Result<Release> first = locks.lockKey(Context::Background(), "k");
  ASSERT_TRUE(first);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before lockKey or during its wait; both ways give kErrCanceled.
  std::thread stopper([cancel = cancel] { cancel(); });
  Result<Release> waited = locks.lockKey(ctx, "k");
  stopper.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), kErrCanceled));
  (*first)();
  Result<Release> again = locks.lockKey(Context::Background(), "k");
  ASSERT_TRUE(again);  // the ended wait left no token behind
  (*again)();
}

TEST(CheckoutKey, OneKeyPerCheckout) {
  const std::string repo = MakeRepo();
  std::filesystem::create_directories(repo + "/a/b");
  const std::string wt = MakeTempDir("wt") + "/side";
  Sh(repo, "git worktree add --quiet -b side '" + wt + "'");
  EXPECT_EQ(checkoutKey(repo + "/a/b"), checkoutKey(repo));
  EXPECT_EQ(checkoutKey(repo), *realPath(repo));
  EXPECT_NE(checkoutKey(wt), checkoutKey(repo));
  const std::string plain = MakeTempDir("plain");
  EXPECT_EQ(checkoutKey(plain), *realPath(plain));
  // No such folder exists, so the path is only cleaned as text: x and .. cancel out.
  EXPECT_EQ(checkoutKey("/no/such//place/./x/../y"), "/no/such/place/y");
  EXPECT_EQ(checkoutKey("/no/such/place/"), "/no/such/place");
  // Upper case sorts before lower case in byte order.
  EXPECT_EQ(lockOrder({"b", "a", "b", "C"}), (std::vector<std::string>{"C", "a", "b"}));
}

}  // namespace
}  // namespace varnel::git
