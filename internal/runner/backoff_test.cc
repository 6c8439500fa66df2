#include "internal/runner/backoff.h"

#include <gtest/gtest.h>

namespace varnel::runner {
namespace {

TEST(Backoff, DoublesToTheCeilingWithAFifthOfJitter) {
  Backoff b(milliseconds(500), seconds(30));
  auto most = [](Duration max) { return max; };
  const int64_t want_ms[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int64_t ms : want_ms) {
    EXPECT_EQ(b.current(), milliseconds(ms));
    EXPECT_EQ(b.wait(most), milliseconds(ms + ms / 5));
    EXPECT_EQ(b.wait(nullptr), milliseconds(ms));
    b.grow();
  }
  EXPECT_LE(b.wait(most), seconds(36));
  b.reset();
  EXPECT_EQ(b.current(), milliseconds(500));
}

TEST(Backoff, RandomJitterStaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    Duration d = RandomJitter(milliseconds(100));
    ASSERT_GE(d, Duration::zero());
    ASSERT_LE(d, milliseconds(100));
  }
  EXPECT_EQ(RandomJitter(Duration::zero()), Duration::zero());
}

}  // namespace
}  // namespace varnel::runner
