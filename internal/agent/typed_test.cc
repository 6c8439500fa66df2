/*
 * Checks that the mark reaches contexts derived from a marked one, a timeout included, while the
 * context it was added to stays unmarked.
 */
#include "internal/agent/typed.h"

#include <gtest/gtest.h>

namespace varnel::agent {
namespace {

TEST(AgentTyped, MarkTravelsDownAndNotUp) {
  Context plain = Context::Background();
  EXPECT_FALSE(IsTyped(plain));
  Context typed = WithTyped(plain);
  EXPECT_TRUE(IsTyped(typed));
  auto [timed, cancel] = WithTimeout(typed, seconds(10));
  EXPECT_TRUE(IsTyped(timed)) << "a steer's 10 s context keeps the mark";
  EXPECT_FALSE(IsTyped(plain));
  cancel();
}

}  // namespace
}  // namespace varnel::agent
