#include "internal/base/write_deadline.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(WriteDeadlineTest, OnlyAWriteThatOverrunsEndsTheWrites) {
  FakeClock clock;
  WriteDeadline d(Context::Background(), seconds(10), clock);
  // Quick writes, minutes of them in all: none comes near its limit.
  for (int i = 0; i < 40; ++i) {
    d.Begin();
    clock.Advance(seconds(3));
    d.End();
    clock.Advance(seconds(3));
  }
  EXPECT_FALSE(d.context().Done());

  // A write that begins late in the timer's round still has its 10 s.
  d.Begin();
  clock.Advance(milliseconds(9999));
  EXPECT_FALSE(d.context().Done());
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(d.context().Done());
  EXPECT_TRUE(Is(d.context().Cause().error(), kErrDeadlineExceeded));
  d.End();
  // And the writes stay ended.
  d.Begin();
  EXPECT_TRUE(d.context().Done());
}

TEST(WriteDeadlineTest, EndsWithItsParentAndWithItself) {
  FakeClock clock;
  auto [parent, cancel] = WithCancel(Context::Background());
  auto d = std::make_unique<WriteDeadline>(parent, seconds(10), clock);
  const Context writes = d->context();
  cancel();
  EXPECT_TRUE(writes.Done());

  auto own = std::make_unique<WriteDeadline>(Context::Background(), seconds(10), clock);
  const Context later = own->context();
  own->Begin();
  own.reset();  // its timer goes with it
  EXPECT_TRUE(later.Done());
  clock.Advance(seconds(20));
  EXPECT_TRUE(Is(later.Cause().error(), kErrCanceled));
}

}  // namespace
}  // namespace varnel
