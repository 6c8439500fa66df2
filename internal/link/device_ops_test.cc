/*
 * Pins the JSON form of the device operation, answer and artifact records against literal text.
 * For the operation and the answer, a filled value is encoded and compared with a golden string,
 * then that string is decoded and compared with the value, so both directions are held to one
 * text. Empty records are encoded too, to fix which keys may be left out.
 */
#include "internal/link/device_ops.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace varnel::link {
namespace {

TEST(DeviceOpsTest, OpGoldenAndAsTheHubSendsIt) {
  // Only `op` and `grant` are written for an empty operation; zeros, false flags and the absent
  // install are omitted.
  EXPECT_EQ(EncodeJson(DeviceOp{}), R"({"op":"","grant":{"user_id":"","person":"","name":""}})");
  // Every omittable field of the operation gets a value other than its default, since a default
  // would be left out and go untested. The size 5000000000 does not fit in 32 bits.
  DeviceOp op{.op = "swipe",
              .device = "ios:A",
              .grant = {.user_id = "u1", .person = "p1", .name = "Ada", .watch = true, .use = {"ios:A"}},
              .settings = true,
              .x = 10.5,
              .y = 20,
              .to_x = 30,
              .to_y = 40,
              .duration_ms = 300,
              .text = "hi",
              .key = "enter",
              .app = "com.example.app",
              .url = "https://example.org",
              .lines = 50,
              .boot = true,
              .shutdown = true,
              .person = "p2",
              .via = "Laptop",
              .install = InstallApp{.path = "/a/b.app",
                                    .dirs = {"/a"},
                                    .ticket = "t1",
                                    .name = "b.app.zip",
                                    .size = 5000000000,
                                    .sha256 = "ab"}};
  // Keys stand in the order of the record's field list, so moving an entry there changes this
  // text. Whole doubles are written without a fraction: 20, not 20.0.
  const std::string golden =
      R"({"op":"swipe","device":"ios:A","grant":{"user_id":"u1","person":"p1","name":"Ada","watch":true,)"
      R"("use":["ios:A"]},"settings":true,"x":10.5,"y":20,"to_x":30,"to_y":40,"duration_ms":300,)"
      R"("text":"hi","key":"enter","app":"com.example.app","url":"https://example.org","lines":50,)"
      R"("boot":true,"shutdown":true,"person":"p2","via":"Laptop","install":{"path":"/a/b.app",)"
      R"("dirs":["/a"],"ticket":"t1","name":"b.app.zip","size":5000000000,"sha256":"ab"}})";
  EXPECT_EQ(EncodeJson(op), golden);
  auto back = DecodeJson<DeviceOp>(golden);
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, op);

  // Input may be looser than output: a null install reads as absent, an explicit 0 is accepted and
  // the unknown key "new" is skipped.
  auto hub = DecodeJson<DeviceOp>(
      R"({"op":"list","grant":{"user_id":"u","person":"p","name":"N","only":null},"install":null,"x":0,"new":1})");
  ASSERT_TRUE(hub) << ErrText(hub);
  EXPECT_EQ(hub->op, "list");
  EXPECT_FALSE(hub->install);
  // A wrongly typed value fails the decode instead of falling back to the default 0.
  EXPECT_FALSE(DecodeJson<DeviceOp>(R"({"op":"tap","x":"left"})"));
}

TEST(DeviceOpsTest, AnswerAndInfoGolden) {
  EXPECT_EQ(EncodeJson(DeviceAnswer{}), "{}");
  EXPECT_EQ(EncodeJson(InstallApp{}), "{}");
  // The first device fills each field and the second leaves the optional ones unset, so one list
  // shows both forms.
  DeviceAnswer a{
      .devices = {DeviceInfo{.id = "android:phone:X1",
                             .name = "Pixel",
                             .platform = "android",
                             .os = "14",
                             .state = "on",
                             .kind = "phone",
                             .physical = true,
                             .model = "Google Pixel 8",
                             .offered = true,
                             .holder = DeviceHolder{.user_id = "u", .name = "Ada"},
                             .watchers = {DeviceHolder{.user_id = "w", .name = "Bo"}}},
                  DeviceInfo{
                      .id = "ios:A", .name = "iPhone", .platform = "ios", .os = "17.0", .state = "off"}},
      .problem = "That did not work.",
      .image = Bytes(std::string("\xff\xd8\xff", 3)),
      .width = 640,
      .height = 1280,
      .text = "Tapped.",
      .holder = DeviceHolder{.user_id = "u", .name = "Ada"},
      .host = DeviceHostState{.offer = true, .phones = {}, .shared_use = false}};
  // The three image bytes ff d8 ff become the four base64 characters "/9j/", with no padding.
  // Holders given no time still get a `since` in year 1, and the host's empty list and false flag
  // are written, unlike the answer's own defaults.
  const std::string golden =
      R"({"devices":[{"id":"android:phone:X1","name":"Pixel","platform":"android","os":"14","state":"on",)"
      R"("kind":"phone","physical":true,"model":"Google Pixel 8","offered":true,)"
      R"("holder":{"user_id":"u","name":"Ada","since":"0001-01-01T00:00:00Z"},)"
      R"("watchers":[{"user_id":"w","name":"Bo","since":"0001-01-01T00:00:00Z"}]},)"
      R"({"id":"ios:A","name":"iPhone","platform":"ios","os":"17.0","state":"off"}],)"
      R"("problem":"That did not work.","image":"/9j/","width":640,"height":1280,"text":"Tapped.",)"
      R"("holder":{"user_id":"u","name":"Ada","since":"0001-01-01T00:00:00Z"},)"
      R"("host":{"offer":true,"phones":[],"shared_use":false}})";
  EXPECT_EQ(EncodeJson(a), golden);
  auto back = DecodeJson<DeviceAnswer>(golden);
  ASSERT_TRUE(back) << ErrText(back);
  EXPECT_EQ(*back, a);
}

TEST(DeviceOpsTest, ArtifactRecordsGolden) {
  // Nothing is omitted here: an empty string is written as "" and an empty list as [], not null.
  EXPECT_EQ(EncodeJson(ArtifactSend{}), R"({"path":"","dirs":[],"ticket":"","platform":""})");
  EXPECT_EQ(EncodeJson(ArtifactSent{.name = "My_App.app.zip", .size = 12, .sha256 = "ab"}),
            R"({"name":"My_App.app.zip","size":12,"sha256":"ab"})");
  // A null list is accepted on input and reads as empty.
  auto s = DecodeJson<ArtifactSend>(R"({"path":"/w/a.apk","dirs":null,"ticket":"t","platform":"android"})");
  ASSERT_TRUE(s) << ErrText(s);
  EXPECT_EQ(s->ticket, "t");
  EXPECT_TRUE(s->dirs.empty());
}

}  // namespace
}  // namespace varnel::link
