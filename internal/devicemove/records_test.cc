/*
 * Holds the handoff records to their exact JSON text. A DeviceMove is decoded from the hub's text
 * and encoded back, while the answer records are only encoded. Whole strings are compared, so the
 * names of the keys, their order and the dropping of empty fields are pinned together. The two
 * tests share no state.
 */
#include "internal/devicemove/records.h"

#include <gtest/gtest.h>

namespace varnel::devicemove {
namespace {

// A device_move as the hub sends it to the receiving device's unpack.
TEST(HandoffRecords, TheMoveAsTheHubSendsIt) {
  // The keys stand in the order the encoder writes them and the unknown "later" comes last,
  // because the check further down cuts it off and reuses the rest as the expected output.
  const std::string sent =
      R"({"move_id":"m1","provider":"claude","account":".claude","session_id":"s1","to_provider":"codex",)"
      R"("to_account":".codex-w","to_os":"darwin","to_name":"Laptop","project":{"key":"shop","name":"Shop",)"
      R"("repositories":[{"id":"a","name":"app","clone_url":"https://x/app.git","urls":["git@x:app.git"],)"
      R"("base":"main","path":"/w/app"}],"dir":"Shop Work"},"one":true,"tips":{"app":["abc"]},)"
      R"("branches":{"app":"topic"},"key":"AAEC","upload":"/api/v1/machine-moves/m1","later":1})";
  Result<DeviceMove> m = DecodeJson<DeviceMove>(sent);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->to_name, "Laptop");
  // ASSERT and not EXPECT: the next line reads through the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(m->project);
  EXPECT_EQ(m->project->dir, "Shop Work");
  ASSERT_EQ(m->project->repositories.size(), 1u);
  EXPECT_EQ(m->project->repositories[0].urls, std::vector<std::string>{"git@x:app.git"});
  EXPECT_TRUE(m->one);
  // operator[] adds an empty entry when "app" is missing, which would also change the text encoded
  // from *m below.
  EXPECT_EQ(m->tips["app"], std::vector<std::string>{"abc"});
  EXPECT_EQ(m->branches["app"], "topic");
  EXPECT_EQ(m->key, (Bytes{0, 1, 2}));
  // Cuts off the "later" pair with the closing brace and puts the brace back: the unknown key is
  // ignored on reading and not written again, and the rest survives both ways.
  EXPECT_EQ(EncodeJson(*m), sent.substr(0, sent.size() - std::string(R"(,"later":1})").size()) + "}");
  // `provider` stays though empty, being a FIELD; the false flag, the empty strings and maps and
  // the absent project vanish.
  EXPECT_EQ(EncodeJson(DeviceMove{.move_id = "m1"}), R"({"move_id":"m1","provider":""})");
}

TEST(HandoffRecords, TheAnswersByteForByte) {
  EXPECT_EQ(EncodeJson(DeviceMoveCheck{}),
            R"({"os":"","home":"","dir":"","repos":[],"conversation":"","bytes":0})");
  // Fills all the fields, so the optional keys show up in their places too. Designated
  // initializers must follow the order of declaration in the struct.
  DeviceMoveCheck c{.os = "darwin",
                    .home = "/h",
                    .dir = "/w",
                    .repos = {{.name = "app",
                               .path = "/w",
                               .branch = "main",
                               .base = "main",
                               .remote = "https://x/app.git",
                               .changed = {{"a.txt", "modified"}},
                               .unpushed = 2,
                               .ignored = {"build/"},
                               .ignored_more = 1,
                               .refused = "no"}},
                    .conversation = "summary",
                    .why = "w",
                    .bytes = 5,
                    .session_files = {"notes.md"},
                    .session_files_more = 3,
                    .refused = "r"};
  EXPECT_EQ(EncodeJson(c),
            R"({"os":"darwin","home":"/h","dir":"/w","repos":[{"name":"app","path":"/w","branch":"main",)"
            R"("base":"main","remote":"https://x/app.git","changed":[{"path":"a.txt","status":"modified"}],)"
            R"("unpushed":2,"ignored":["build/"],"ignored_more":1,"refused":"no"}],"conversation":"summary",)"
            R"("why":"w","bytes":5,"session_files":["notes.md"],"session_files_more":3,"refused":"r"})");

  // One repository to clone and one already there: the first shows that a false `present` is
  // written, the second that an unset `clone` is not. The probe's own `refused` is unset, so the
  // text ends with the key.
  DeviceMoveProbe p{.os = "darwin",
                    .home = "/h",
                    .repos = {{.name = "app", .present = false, .clone = "https://x/app.git"},
                              {.name = "lib",
                               .present = true,
                               .path = "/c/lib",
                               .refused = "r",
                               .remote_branch = true,
                               .tips = {"abc"}}},
                    .exact = true,
                    .key = {0, 1, 2}};
  EXPECT_EQ(
      EncodeJson(p),
      R"({"os":"darwin","home":"/h","repos":[{"name":"app","present":false,"clone":"https://x/app.git"},)"
      R"({"name":"lib","present":true,"path":"/c/lib","refused":"r","remote_branch":true,"tips":["abc"]}],)"
      R"("exact":true,"key":"AAEC"})");

  EXPECT_EQ(EncodeJson(DeviceMovePacked{.bytes = 9, .files = 2, .conversation = "exact"}),
            R"({"bytes":9,"files":2,"conversation":"exact"})");
  // `folder` is set to "" to show that its key is written all the same.
  DeviceMoveUnpacked u{.work_dir = "/s",
                       .folder = "",
                       .branch = "topic",
                       .repos = {{.name = "app", .path = "/s/app", .branch = "topic", .base = "main"}},
                       .files = 1,
                       .conversation = "summary",
                       .why = "the other device runs another agent"};
  EXPECT_EQ(EncodeJson(u),
            R"({"work_dir":"/s","folder":"","branch":"topic","repos":[{"name":"app","path":"/s/app",)"
            R"("branch":"topic","base":"main"}],"files":1,"conversation":"summary",)"
            R"("why":"the other device runs another agent"})");
}

}  // namespace
}  // namespace varnel::devicemove
