/*
 * Checks the JSON of the chief, import and linked-call records. Golden compares written text
 * exactly, which fixes key order and the keys left out when empty; FromTheHub reads texts and
 * looks at the fields.
 */
#include "internal/link/moved.h"

#include <gtest/gtest.h>

namespace varnel::link {
namespace {

TEST(MovedRecords, Golden) {
  // `seq` is written even at 0, while the other three keys go when empty.
  EXPECT_EQ(EncodeJson(ChiefCarry{}), R"({"seq":0})");
  EXPECT_EQ(EncodeJson(ChiefPacked{.seq = 4, .sha256 = "ab", .size = 9}),
            R"({"seq":4,"sha256":"ab","size":9})");
  EXPECT_EQ(EncodeJson(ChiefWorktree{.dir = "/d", .branch = "chief/x"}),
            R"({"dir":"/d","branch":"chief/x"})");
  // The negative exit code is kept as it is; the false `cut` and the empty `dir` are left out.
  EXPECT_EQ(EncodeJson(ExecResult{.output = "hi\n", .exit_code = -1, .timed_out = true, .millis = 12}),
            R"({"output":"hi\n","exit_code":-1,"timed_out":true,"millis":12})");
  // Zero `exit_code` and `millis` stay, so a reader finds them in each result.
  EXPECT_EQ(EncodeJson(ExecResult{.output = "", .cut = true, .dir = "/h"}),
            R"({"output":"","exit_code":0,"cut":true,"millis":0,"dir":"/h"})");
  EXPECT_EQ(EncodeJson(RemoteFile{.path = "/a", .size = 3, .content = "abc"}),
            R"({"path":"/a","size":3,"content":"abc"})");
  EXPECT_EQ(EncodeJson(RemoteFile{.path = "/b", .size = 2, .binary = true}),
            R"({"path":"/b","size":2,"binary":true})");
}

TEST(MovedRecords, FromTheHub) {
  // The unknown key `later` is ignored, so a new key from the hub does not break decoding.
  auto carry = DecodeJson<ChiefCarry>(
      R"({"path":"/api/v1/machine-chief/ab","seq":7,"sha256":"cd","size":100,"later":true})");
  ASSERT_TRUE(carry);
  EXPECT_EQ(carry->path, "/api/v1/machine-chief/ab");
  EXPECT_EQ(carry->seq, 7);
  EXPECT_EQ(carry->sha256, "cd");
  // A missing `account` is no error and reads as empty.
  auto pack = DecodeJson<ChiefPack>(R"({"path":"/p","seq":3,"provider":"claude","session_id":"s"})");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->account, "");
  auto ask = DecodeJson<ChiefWorktreeAsk>(R"({"base":"main","branch":"chief/a"})");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->base, "main");
  auto ref = DecodeJson<ImportRef>(R"({"provider":"codex","account":"x","id":"abcdefgh"})");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->id, "abcdefgh");
  // The record checks no range: a timeout of -5 arrives as -5 and is written back unchanged.
  auto call = DecodeJson<RemoteCall>(
      R"({"call":"c1","argv":["cat","a"],"look_only":true,"dir":"~","path":"p","content":"x","timeout":-5})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->argv, (std::vector<std::string>{"cat", "a"}));
  EXPECT_TRUE(call->look_only);
  EXPECT_EQ(call->timeout, -5);
  EXPECT_EQ(
      EncodeJson(*call),
      R"({"call":"c1","argv":["cat","a"],"look_only":true,"dir":"~","path":"p","content":"x","timeout":-5})");
}

}  // namespace
}  // namespace varnel::link
