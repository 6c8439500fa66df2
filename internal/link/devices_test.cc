/*
 * Pins the JSON text of the device records and the answers of Uses. Each test starts with an empty
 * record, which shows the keys that are written even when empty, then goes on to a filled one and
 * to decoding. The expected texts fix the key order too, so moving or renaming a field breaks
 * them.
 */
#include "internal/link/devices.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace varnel::link {
namespace {

// A text that does not parse fails the test but does not stop it; the epoch stands in, so the
// failed result is not dereferenced.
std::chrono::system_clock::time_point At(std::string_view rfc3339) {
  auto t = json_detail::ParseTime(rfc3339);
  EXPECT_TRUE(t) << ErrText(t);
  return t ? *t : std::chrono::system_clock::time_point{};
}

TEST(DevicesRecordsTest, HolderGolden) {
  // A default time point is written as year 1, not as 1970.
  EXPECT_EQ(EncodeJson(DeviceHolder{}), R"({"user_id":"","name":"","since":"0001-01-01T00:00:00Z"})");
  DeviceHolder h{.user_id = "u1",
                 .person = "p1",
                 .name = "Ada",
                 .session = "t-9",
                 .session_title = "Fix the login",
                 .agent = true,
                 .since = At("2026-03-04T05:06:07.25Z")};
  EXPECT_EQ(EncodeJson(h),
            R"({"user_id":"u1","person":"p1","name":"Ada","session":"t-9",)"
            R"("session_title":"Fix the login","agent":true,"since":"2026-03-04T05:06:07.25Z"})");
  auto back = DecodeJson<DeviceHolder>(EncodeJson(h));
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, h);
}

TEST(DevicesRecordsTest, GrantGoldenAndUses) {
  EXPECT_EQ(EncodeJson(DeviceGrant{}), R"({"user_id":"","person":"","name":""})");
  // As the hub sends it: unknown keys are ignored, null lists read empty.
  auto g = DecodeJson<DeviceGrant>(
      R"({"user_id":"u2","person":"p2","name":"Bo","agent":false,"only":null,"watch":true,)"
      R"("use":["ios:A"],"via":["studio"],"extra":1})");
  ASSERT_TRUE(g) << ErrText(g);
  // The false `agent`, the empty `only` and the unknown `extra` are gone on the way out.
  EXPECT_EQ(EncodeJson(*g), R"({"user_id":"u2","person":"p2","name":"Bo","watch":true,"use":["ios:A"],)"
                            R"("via":["studio"]})");
  EXPECT_TRUE(g->Uses("ios:A"));
  EXPECT_FALSE(g->Uses("ios:B"));
  // With `watch` off the `use` list no longer matters, so "ios:B" passes though it is not listed.
  g->watch = false;
  EXPECT_TRUE(g->Uses("ios:B"));
}

TEST(DevicesRecordsTest, HostStateGolden) {
  EXPECT_EQ(EncodeJson(DeviceHostState{}), R"({"offer":false,"phones":[],"shared_use":false})");
  DeviceHostState s{.offer = true, .phones = {"android:phone:R58M123"}, .shared_use = true};
  EXPECT_EQ(EncodeJson(s), R"({"offer":true,"phones":["android:phone:R58M123"],"shared_use":true})");
  // The missing `shared_use` keeps its default of false.
  auto back = DecodeJson<DeviceHostState>(R"({"offer":true,"phones":null})");
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, (DeviceHostState{.offer = true}));
}

}  // namespace
}  // namespace varnel::link
