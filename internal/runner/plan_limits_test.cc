/*
 * Checks which limits store a set of options yields and how the handlers answer when limits are
 * off. The first test judges the store by its effects, a warning in the log and a file on disk;
 * the second calls the handlers directly, with no runner, against a fake usage server.
 */
#include "internal/runner/plan_limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/json.h"
#include "internal/limits/usage_source.h"
#include "testing/fakecliproxy/fakecliproxy.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

TEST(LimitStore, AFolderThatCannotBeMadeFallsBackToMemory) {
  const std::string root = testing::MakeTempDir("share");
  testing::WriteFile(root + "/file", "x");
  Options o;
  o.Log = Logger::Memory();
  o.Now = &RealClock();
  // The parent here is a plain file, so no folder can be made beneath it, whatever rights the test
  // runs with.
  o.LimitsShare = root + "/file/limits";
  std::shared_ptr<limits::Store> store = limitStore(o);
  ASSERT_TRUE(store);
  bool warned = false;
  for (const std::string& line : o.Log->Lines()) {
    warned |= line.find("runner: the limits folder could not be made; readings are not shared") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(store->With(Context::Background(), "k", [](limits::Entry&) {}));

  o.LimitsShare = root + "/shared/limits";
  store = limitStore(o);
  // The key becomes the file name, k giving k.json, and the entry is on disk by the time With
  // returns.
  ASSERT_TRUE(store->With(Context::Background(), "k", [](limits::Entry& e) { e.email = "a@b"; }));
  EXPECT_NE(testing::ReadFile(root + "/shared/limits/k.json").find("a@b"), std::string::npos);
}

TEST(PlanLimitHandlers, AnswerTheThreeKinds) {
  testing::FakeCliProxy server;
  server.add({.provider = "claude", .id = "a.json", .body = R"({"five_hour":{"utilization":20}})"});
  Options o;
  o.Log = Logger::Memory();
  o.Now = &RealClock();
  o.NoLimits = true;
  o.Home = testing::MakeTempDir("home");
  Handlers h = planLimitHandlers(planLimits(o, nullptr), o.Now);
  Frame f;
  link::Request req;
  req.kind = "limits_read";
  EXPECT_EQ(h["limits_read"](Context::Background(), Ask{.frame = f, .req = req, .folder = ""}).error,
            limits::kLimitsOff);
  req.kind = "usage_source";
  // Doubled braces are fmt's escape for one brace. NoLimits refuses limits_read above but leaves
  // usage_source working, so a utilization of 20 comes back as 20 percent.
  req.usage_source = RawJson{fmt::format(R"({{"url":"{}","key":"{}"}})", server.url(), server.key)};
  Response r = h["usage_source"](Context::Background(), Ask{.frame = f, .req = req, .folder = ""});
  ASSERT_EQ(r.error, "");
  Result<limits::UsageSourceReading> got = DecodeJson<limits::UsageSourceReading>(r.data.text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->accounts.size(), 1u);
  EXPECT_EQ(got->accounts[0].limits.at(0).percent, 20);
}

}  // namespace
}  // namespace varnel::runner
