/*
 * Fixes the JSON form of the link records by comparing encoded text exactly, which covers key
 * names, key order and which empty values are left out. Records are built in memory and encoded,
 * or decoded from text as the hub would send it and in places encoded again to show what is
 * dropped on the way. Null, absent and unknown keys, base64 data and a failing decode are tried
 * too. The last test leaves JSON aside and runs Agent::Usable over a table of cases.
 */
#include "internal/link/records.h"

#include <gtest/gtest.h>

namespace varnel::link {
namespace {

TEST(RecordsTest, HelloGolden) {
  // FIELD keys are written even when empty, lists as [], while FIELD_OMIT keys such as accounts
  // and tags vanish.
  EXPECT_EQ(EncodeJson(Hello{}), R"({"name":"","os":"","version":"","agents":[],"folders":[],"running":[]})");

  Hello h;
  h.name = "Ada's Mac";
  h.os = "darwin";
  h.version = "1.2.3";
  Agent claude{.provider = "claude", .installed = true, .signed_in = true, .version = "2.0.1"};
  // The two models mirror each other: the second has an empty value, label and efforts, which must
  // still be written, and fills the optional model and description that the first leaves out.
  claude.models = {{.value = "opus", .label = "Opus", .efforts = {"low", "high"}},
                   {.value = "", .model = "m", .label = "", .description = "d"}};
  claude.steers = true;
  claude.update = {"npm", "i", "-g", "x"};
  // Both installed and signed_in stay false here and still appear in the output, unlike steers,
  // which is left out when false.
  Agent codex{.provider = "codex", .prepare = "download", .unchecked = true};
  h.agents = {claude, codex};
  // The default_ member travels under the key "default", since its plain name is a C++ keyword.
  h.accounts = {{.provider = "claude",
                 .id = ".claude",
                 .path = "/h/.claude",
                 .signed_in = true,
                 .plan = "max",
                 .default_ = true},
                {.provider = "codex", .id = ".codex-w", .path = "/h/.codex-w", .added = true}};
  h.folders = {"~/code"};
  h.running = {"t1"};
  h.live = {"screen"};
  h.can = {"remote_exec"};
  h.process = "0123456789abcdef0123456789abcdef";
  h.renderer = "none";
  h.tags = {"deploy"};
  EXPECT_EQ(
      EncodeJson(h),
      R"({"name":"Ada's Mac","os":"darwin","version":"1.2.3","agents":[)"
      R"({"provider":"claude","installed":true,"signed_in":true,"version":"2.0.1","models":[)"
      R"({"value":"opus","label":"Opus","efforts":["low","high"]},)"
      R"({"value":"","model":"m","label":"","description":"d","efforts":[]}],)"
      R"("steers":true,"update":["npm","i","-g","x"]},)"
      R"({"provider":"codex","installed":false,"signed_in":false,"prepare":"download","unchecked":true}],)"
      R"("accounts":[{"provider":"claude","id":".claude","path":"/h/.claude","signed_in":true,"plan":"max","default":true},)"
      R"({"provider":"codex","id":".codex-w","path":"/h/.codex-w","signed_in":false,"added":true}],)"
      R"("folders":["~/code"],"running":["t1"],"live":["screen"],"can":["remote_exec"],)"
      R"("process":"0123456789abcdef0123456789abcdef","renderer":"none","tags":["deploy"]})");
}

TEST(RecordsTest, WelcomeFromTheHub) {
  // A null list reads as empty, and unknown keys are skipped both at the top ("hub_only") and
  // inside a provider ("future").
  auto w = DecodeJson<Welcome>(
      R"({"machine_id":"m1","user_id":"u1","account_folders":null,"codex_folders":[".codex-2"],)"
      R"("providers":[{"provider":"claude","account":".claude-w","binary":"~/bin/claude",)"
      R"("args":["--x"],"env":{"B":"2","A":"1"},"future":true},{"provider":"gemini"}],)"
      R"("open_to_others":false,"notifies":true,"hub_only":{"a":1}})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->machine_id, "m1");
  EXPECT_TRUE(w->account_folders.empty());
  EXPECT_EQ(w->codex_folders, std::vector<std::string>{".codex-2"});
  // Has to hold before the elements are indexed below.
  ASSERT_EQ(w->providers.size(), 2u);
  EXPECT_EQ(w->providers[0].env.at("A"), "1");
  EXPECT_FALSE(w->providers[0].Empty());
  EXPECT_TRUE(w->providers[1].Empty());
  // Compared with a filled optional, because a false that was sent must stay distinct from an
  // absent key.
  EXPECT_EQ(w->open_to_others, std::optional<bool>(false));
  EXPECT_EQ(w->lent, std::nullopt);
  EXPECT_TRUE(w->notifies);
  // Encoding again drops the unknown keys and the list that came as null, and writes env sorted by
  // name, A before B, because it is a std::map.
  EXPECT_EQ(EncodeJson(*w),
            R"({"machine_id":"m1","user_id":"u1","codex_folders":[".codex-2"],)"
            R"("providers":[{"provider":"claude","account":".claude-w","binary":"~/bin/claude",)"
            R"("args":["--x"],"env":{"A":"1","B":"2"}},{"provider":"gemini"}],)"
            R"("open_to_others":false,"notifies":true})");

  // The lent flag: absent, false and true are three answers.
  EXPECT_EQ(DecodeJson<Welcome>(R"({"lent":false})")->lent, std::optional<bool>(false));
  EXPECT_EQ(DecodeJson<Welcome>(R"({"lent":true})")->lent, std::optional<bool>(true));
  // Null counts as absent. These inputs also lack machine_id and user_id, so a missing FIELD key
  // does not fail the decode.
  EXPECT_EQ(DecodeJson<Welcome>(R"({"lent":null})")->lent, std::nullopt);
  // For an optional, FIELD_OMIT leaves out only the unset state: a set false is written, whereas a
  // plain bool like notifies disappears when false.
  EXPECT_EQ(EncodeJson(Welcome{.lent = false}), R"({"machine_id":"","user_id":"","lent":false})");
}

TEST(RecordsTest, StateGolden) {
  EXPECT_EQ(EncodeJson(State{.state = "working"}), R"({"state":"working"})");
  // The ran_on entries are given with "app" first but come out with the empty key first, in map
  // order. The repository's empty base is still written, being a FIELD.
  State s{.state = "failed",
          .work_dir = "/w",
          .branch = "main",
          .text = "It stopped. Send a message to try again.",
          .repos = {{.name = "app", .path = "/w/app", .branch = "b", .base = ""}},
          .title = "Fix",
          .ran_on = {{"app", "m2"}, {"", "m1"}},
          .account = ".claude",
          .quiet = true};
  EXPECT_EQ(EncodeJson(s), R"({"state":"failed","work_dir":"/w","branch":"main",)"
                           R"("text":"It stopped. Send a message to try again.",)"
                           R"("repos":[{"name":"app","path":"/w/app","branch":"b","base":""}],"title":"Fix",)"
                           R"("ran_on":{"":"m1","app":"m2"},"account":".claude","quiet":true})");
  auto back = DecodeJson<State>(EncodeJson(s));
  ASSERT_TRUE(back);
  // The round trip is judged by the encoded text, so it covers the fields that the record lists.
  EXPECT_EQ(EncodeJson(*back), EncodeJson(s));
  EXPECT_TRUE(DecodeJson<State>(R"({"state":"idle","repos":null,"ran_on":null})")->repos.empty());
}

TEST(RecordsTest, SmallRecordsGolden) {
  EXPECT_EQ(EncodeJson(TurnReceived{}), R"({"turn":""})");
  EXPECT_EQ(EncodeJson(Folders{}), R"({"folders":[]})");
  EXPECT_EQ(EncodeJson(Notify{.id = "n", .title = "Done"}),
            R"({"id":"n","kind":"","title":"Done","body":"","path":"","tag":""})");
  EXPECT_EQ(EncodeJson(OpenToOthers{}), R"({"open":false})");
  EXPECT_EQ(EncodeJson(CompanyDevice{.lent = true}), R"({"lent":true})");
  // Zero sizes and empty data are left out, so a close carries nothing but its op.
  EXPECT_EQ(EncodeJson(TerminalInput{.op = "close"}), R"({"op":"close"})");
  // Bytes travel as base64: the three bytes 1b 5b 41 of an arrow key's escape sequence become
  // "G1tB".
  EXPECT_EQ(EncodeJson(TerminalInput{.op = "input", .data = Bytes("\x1b[A")}),
            R"({"op":"input","data":"G1tB"})");
  EXPECT_EQ(EncodeJson(TerminalInput{.op = "resize", .cols = 120, .rows = 40}),
            R"({"op":"resize","cols":120,"rows":40})");
}

TEST(RecordsTest, TerminalInputFromTheHub) {
  // Seven bytes with the closing newline, hence the two padding signs.
  auto in = DecodeJson<TerminalInput>(R"({"op":"input","data":"bHMgLWxhCg=="})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->data, "ls -la\n");
  // A null data key is accepted and reads as no bytes, the same as leaving it out.
  auto resize = DecodeJson<TerminalInput>(R"({"op":"resize","cols":80,"rows":24,"data":null})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->cols, 80);
  EXPECT_TRUE(resize->data.empty());
  // The spaces and the exclamation mark are outside the base64 alphabet, so the whole decode fails
  // instead of yielding partial data.
  auto bad = DecodeJson<TerminalInput>(R"({"op":"input","data":"not base64!"})");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test: the error must begin with the key's name, and the rest of its wording is free.
  EXPECT_EQ(bad.error().message().rfind(R"(key "data": )", 0), 0u) << bad.error().message();
}

TEST(RecordsTest, AgentUsable) {
  struct Case {
    bool installed, signed_in;
    std::string prepare;
    bool available, ready;
  };
  // The two answers are independent: signed in without an install gives ready but not available.
  // The match on "download" is exact, so "Download" does not make an agent available, yet like any
  // non-empty step it makes it ready.
  const Case cases[] = {
      {true, true, "", true, true},           {true, false, "", true, false},
      {false, false, "", false, false},       {false, true, "", false, true},
      {false, false, "download", true, true}, {true, false, "sign_in", true, true},
      {false, false, "sign_in", false, true}, {false, false, "Download", false, true},
  };
  for (const auto& c : cases) {
    Agent a{.provider = "p", .installed = c.installed, .signed_in = c.signed_in, .prepare = c.prepare};
    Usability u = a.Usable();
    EXPECT_EQ(u.available, c.available) << c.installed << c.signed_in << c.prepare;
    EXPECT_EQ(u.ready, c.ready) << c.installed << c.signed_in << c.prepare;
  }
}

}  // namespace
}  // namespace varnel::link
