/*
 * Pins down how lists of NAME=value strings are split, searched, extended and cut, with literal
 * lists as input. The last test then runs the same lookup on the live process environment.
 */
#include "internal/base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace varnel {
namespace {

TEST(Env, NameAndLookup) {
  EXPECT_EQ(EnvName("A=1"), "A");
  // The first = ends the name, so a value may hold further ones.
  EXPECT_EQ(EnvName("A=1=2"), "A");
  EXPECT_EQ(EnvName("NOEQ"), "NOEQ");
  EXPECT_EQ(EnvName("=x"), "");
  const EnvList env = {"X=1", "path=low", "X=2", "Y", "E="};
  // X is listed twice, and the later entry wins.
  EXPECT_EQ(EnvLookup(env, "X"), "2");
  EXPECT_EQ(EnvLookup(env, "E"), "");
  EXPECT_EQ(EnvLookup(env, "PATH"), std::nullopt) << "names compare exactly, case included";
  EXPECT_EQ(EnvLookup(env, "Y"), "") << "an entry without = has an empty value as the last one named Y";
  EXPECT_EQ(EnvLookup(env, "Z"), std::nullopt);
}

TEST(Env, WithAndWithout) {
  struct Case {
    EnvList base, extra, want;
  };
  const Case cases[] = {
      {{"B=1", "A=0", "C=9"}, {"B=2", "A=3"}, {"C=9", "A=3", "B=2"}},
      {{"A=1"}, {}, {"A=1"}},
      {{"A=1", "A=2", "A"}, {"A=3"}, {"A=3"}},
      {{"a=1"}, {"A=2"}, {"a=1", "A=2"}},
      {{}, {"Z=1", "M=2", "Z=0"}, {"M=2", "Z=1", "Z=0"}},  // stable among equal names
      {{"AB=1", "A=1"}, {"A=2"}, {"AB=1", "A=2"}},
  };
  // In the first case B=1 and A=0 leave the base, C=9 keeps its place, and the extras follow
  // sorted by name.
  for (const auto& c : cases) EXPECT_EQ(EnvWith(c.base, c.extra), c.want);
  // Whole names are compared, so AA=3 stays. The absent C is no error.
  EXPECT_EQ(EnvWithout({"A=1", "B=2", "A", "AA=3"}, {"A", "C"}), (EnvList{"B=2", "AA=3"}));
}

TEST(Env, EnvironIsThisProcess) {
  ::setenv("VARNEL_ENV_TEST", "x=y", 1);
  EXPECT_EQ(EnvLookup(Environ(), "VARNEL_ENV_TEST"), "x=y");
  ::unsetenv("VARNEL_ENV_TEST");
}

}  // namespace
}  // namespace varnel
