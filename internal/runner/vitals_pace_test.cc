#include <gtest/gtest.h>

#include "internal/runner/vitals_pace.h"

namespace varnel::runner {
namespace {

TEST(VitalsWindow, ClampsAndEnds) {
  FakeClock clock;
  struct Case {
    const char* frame;
    Duration at_once;  // the pace right after the frame
    Duration later;    // 121 s later
  } cases[] = {
      {R"({"every":500000000,"for":600000000000})", seconds(1), seconds(60)},
      {R"({"every":0,"for":10000000000})", seconds(1), seconds(60)},
      {R"({"every":90000000000,"for":10000000000})", seconds(60), seconds(60)},
      {R"({"every":5000000000,"for":0})", seconds(60), seconds(60)},
      {R"(not json)", seconds(60), seconds(60)},
  };
  for (const Case& c : cases) {
    VitalsWindow w;
    w.take(c.frame, clock.Now());
    EXPECT_EQ(w.pace(clock.Now()), c.at_once) << c.frame;
    EXPECT_EQ(w.pace(clock.Now() + seconds(121)), c.later) << c.frame;
    // Every decodable frame outside a window kicks the loop at once; the
    // undecodable one leaves it to its interval.
    bool woke = w.wait(Context::Background(), clock, Duration::zero());
    EXPECT_TRUE(woke);
  }
}

TEST(VitalsWindow, EveryAndTrashGoIntoTheReading) {
  EXPECT_EQ(WithPace(RawJson{R"({"at":"x","every":0,"host":{},"docker":{}})"}, seconds(1), 4096).text,
            R"({"at":"x","every":1000000000,"host":{},"varnel_trash":4096,"docker":{}})");
  EXPECT_EQ(WithPace(RawJson{R"({"at":"x","host":{}})"}, seconds(60), 0).text,
            R"({"at":"x","every":60000000000,"host":{}})");
  EXPECT_EQ(WithPace(RawJson{"[1]"}, seconds(60), 0).text, "[1]");
}

}  // namespace
}  // namespace varnel::runner
