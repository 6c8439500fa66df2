/*
 * Runs the list, read, cut and import functions on session files made up in temporary folders.
 * Small builders produce JSON lines in the shapes of the two agents, and write() stores them with
 * a chosen modification time, because the lists and the choice between copies depend on it.
 * Expected results are often compared as whole JSON strings, which also fixes the order of fields
 * and which empty ones are left out. The limits are tested from both sides: just reached, and
 * passed.
 */
#include "internal/sessionimport/sessionimport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sessionimport/import.h"
#include "testing/support.h"

namespace varnel::sessionimport {
namespace {

namespace fs = std::filesystem;

const std::string kA = "3f2b8c1e-9d4a-4b6e-8f10-2c5d7e9a1b3c";
const std::string kB = "7a1c2e3f-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kC = "c0ffee00-1111-4222-8333-444455556666";

// Sets a file's modification time to `secs` after the epoch.
void touch(const std::string& path, long secs) {
  // The first entry is the access time, the second the modification time. ASSERT_EQ needs a
  // function returning void and on failure leaves only this helper, not the test that called it.
  const timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// The time is set last, since writing the text would replace it with the current one.
void write(const std::string& path, const std::string& text, long secs) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, text);
  touch(path, secs);
}

// Joins the kinds with spaces, so one comparison checks both the number of items and their order.
std::string kinds(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += (out.empty() ? "" : " ") + i.kind;
  return out;
}

// Lines as Claude Code 2.x writes them (fields not read here included).
std::string claudeUser(const std::string& session, const std::string& content_json, const std::string& stamp,
                       const std::string& extra = "") {
  // `content_json` goes in as it is, so a plain string must bring its own quotes. `extra` is
  // placed among the fields and must end with a comma. When it holds isSidechain, the key appears
  // twice in the line, and the tests rely on the later value counting.
  return R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/Users/a/proj","sessionId":")" +
         session + R"(","version":"2.1.358","gitBranch":"main","type":"user",)" + extra +
         R"("message":{"role":"user","content":)" + content_json + R"(},"uuid":"u1","timestamp":")" + stamp +
         "\"}\n";
}

// An empty `stamp` leaves the field out altogether rather than writing an empty one, which is how
// the tests get items without a time.
std::string claudeAssistant(const std::string& content_json, const std::string& stamp) {
  return R"({"parentUuid":"u1","isSidechain":false,"cwd":"/Users/a/proj","type":"assistant","message":{"id":"msg_1",)"
         R"("type":"message","role":"assistant","model":"claude-x","content":)" +
         content_json + R"(,"stop_reason":null},"uuid":"a1")" +
         (stamp.empty() ? "" : ",\"timestamp\":\"" + stamp + "\"") + "}\n";
}

std::string claudeSession() {
  // One line for each case the reader has to tell apart: an injected command, a meta line, a side
  // line, text that is not JSON, a blank custom title before a generated one, a prompt in parts
  // with spaces around it, a thinking part, a failed tool result, and a tool call without a time.
  // The last prompt comes while the agent's turn is still open.
  return claudeUser(kA, R"("<command-name>/clear</command-name>")", "2026-12-01T10:00:00Z") +
         claudeUser(kA, R"("Caveat: the messages below were generated")", "2026-12-01T10:00:01Z",
                    R"("isMeta":true,)") +
         claudeUser(kA, R"("a side question")", "2026-12-01T10:00:01Z", R"("isSidechain":true,)") +
         "not json at all\n" + R"({"type":"custom-title","customTitle":"   ","sessionId":")" + kA + "\"}\n" +
         R"({"type":"ai-title","aiTitle":"Fixing the parser","sessionId":")" + kA + "\"}\n" +
         claudeUser(kA,
                    R"([{"type":"text","text":"  Fix the parser, please.  "},{"type":"text","text":" "}])",
                    "2026-12-01T10:00:02.5Z") +
         claudeAssistant(
             R"([{"type":"thinking","thinking":"hmm","signature":"sig"},{"type":"text","text":"Looking."},)"
             R"({"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"ls -la"}}])",
             "2026-12-01T10:00:03Z") +
         claudeUser(kA,
                    R"([{"tool_use_id":"toolu_1","type":"tool_result","content":[{"type":"text","text":"a"},)"
                    R"({"type":"text","text":"b"}],"is_error":true}])",
                    "2026-12-01T10:00:04Z") +
         claudeAssistant(R"([{"type":"tool_use","id":"toolu_2","name":"Read","input":{"file_path":"/x"}}])",
                         "") +
         claudeUser(kA, R"("Thanks")", "2026-12-01T10:00:06Z");
}

TEST(SessionImport, ClaudeListAndRead) {
  const std::string config = testing::MakeTempDir() + "/.claude";
  const std::string project = config + "/projects/-Users-a-proj";
  write(project + "/" + kA + ".jsonl", claudeSession(), 2000);
  // Titled, newer.
  write(project + "/" + kB + ".jsonl",
        claudeUser(kB, R"("Second")", "2026-12-02T00:00:00Z") +
            R"({"type":"custom-title","customTitle":"Mine","sessionId":"b"})"
            "\n" +
            R"({"type":"ai-title","aiTitle":"Generated","sessionId":"b"})"
            "\n",
        3000);
  // Only injected texts: not listed.
  write(project + "/" + kC + ".jsonl",
        claudeUser(kC, R"("<bash-input>ls</bash-input>")", "2026-12-02T00:00:00Z"), 4000);
  // No folder in its head: not listed.
  write(config + "/projects/other/dddddddd-0000-4000-8000-000000000000.jsonl",
        R"({"type":"user","message":{"role":"user","content":"hi"}})"
        "\n",
        5000);
  // Not a session id, and not a file.
  write(project + "/bad.id.jsonl", claudeUser("x", R"("hi")", "2026-12-02T00:00:00Z"), 6000);
  fs::create_directories(project + "/eeeeeeee-0000-4000-8000-000000000000.jsonl");

  const std::vector<Found> found = ListClaude(config, "acc");
  // The files to be left out have later times (4000 to 6000) than the two expected ones, so one
  // let through would change the count and also take the first place.
  ASSERT_EQ(found.size(), 2u);
  // A time of 3000 seconds is 00:50:00. The custom title wins although the generated one comes
  // later in the file.
  EXPECT_EQ(
      EncodeJson(found[0]),
      R"({"provider":"claude","account":"acc","id":")" + kB +
          R"(","folder":"/Users/a/proj","title":"Mine","first_prompt":"Second","last_activity":"1970-01-01T00:50:00Z"})");
  EXPECT_EQ(found[1].id, kA);
  EXPECT_EQ(found[1].first_prompt, "Fix the parser, please.");
  EXPECT_EQ(found[1].title, "Fixing the parser") << "a blank custom title falls back to the generated one";

  auto read = ReadClaude(project + "/" + kA + ".jsonl");
  ASSERT_TRUE(read) << ErrText(read);
  EXPECT_EQ(read->folder, "/Users/a/proj");
  EXPECT_EQ(read->title, "Fixing the parser");
  EXPECT_FALSE(read->left_out);
  // Injected texts are not filtered when reading; meta and side lines are.
  EXPECT_EQ(kinds(read->items), "message message text tool_call tool_result tool_call turn_done message");
  EXPECT_EQ(read->items[0].text, "<command-name>/clear</command-name>");
  // There is no "ok" in this JSON because false is omitted; the same holds for the failed tool
  // result below, whose two text parts are joined with a line break.
  EXPECT_EQ(
      EncodeJson(read->items[3]),
      R"({"kind":"tool_call","at":"2026-12-01T10:00:03Z","tool_id":"toolu_1","tool":"Bash","input":{"command":"ls -la"}})");
  EXPECT_EQ(EncodeJson(read->items[4]),
            R"({"kind":"tool_result","at":"2026-12-01T10:00:04Z","tool_id":"toolu_1","output":"a\nb"})");
  // No time stamp: the last time seen.
  EXPECT_EQ(EncodeJson(read->items[5].at), R"("2026-12-01T10:00:04Z")");
  // The turn ends at 10:00:04, the agent's last time, not at 10:00:06 when the person wrote
  // "Thanks". No second turn_done follows, since that message leaves no turn open.
  EXPECT_EQ(EncodeJson(read->items[6]), R"({"kind":"turn_done","at":"2026-12-01T10:00:04Z","ok":true})");
  EXPECT_EQ(EncodeJson(read->items[1].at), R"("2026-12-01T10:00:02.5Z")");

  EXPECT_FALSE(ReadClaude(project + "/missing.jsonl"));
}

// Claude Code's first prompt must lie in the first 256 KiB of the file.
TEST(SessionImport, ClaudeListReadsOnlyTheHead) {
  const std::string config = testing::MakeTempDir();
  const std::string project = config + "/projects/p";
  std::string filler;
  // The loop stops only at 262144 bytes or more, so the prompt "late" begins just past the part
  // that is read, and kA has no prompt to be listed with.
  while (filler.size() < kHeadBytes)
    filler += claudeAssistant(R"([{"type":"text","text":")" + std::string(1000, 'z') + R"("}])",
                              "2026-12-01T00:00:00Z");
  write(project + "/" + kA + ".jsonl", filler + claudeUser(kA, R"("late")", "2026-12-01T00:00:00Z"), 10);
  // Here the injected command comes first and must be passed over in favour of the second message,
  // not end the search.
  write(project + "/" + kB + ".jsonl",
        claudeUser(kB, R"("<command-name>x</command-name>")", "2026-12-01T00:00:00Z") +
            claudeUser(kB, R"("the real one")", "2026-12-01T00:00:00Z"),
        20);
  const auto found = ListClaude(config, "a");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first_prompt, "the real one");
}

std::string codexLine(const std::string& type, const std::string& payload, const std::string& stamp = "") {
  // `payload` is raw JSON, and an empty `stamp` leaves the time stamp out.
  return "{" + (stamp.empty() ? std::string() : "\"timestamp\":\"" + stamp + "\",") + "\"type\":\"" + type +
         "\",\"payload\":" + payload + "}\n";
}

std::string codexRollout() {
  // Seven items should come out of this. The developer message, the environment text, the
  // reasoning and the token count give none, and of the message with two parts only the second
  // stays. Both tool outputs lack a time and take that of the call before them. The last line
  // names another folder, which must not replace the one from session_meta.
  return codexLine(
             "session_meta",
             R"({"id":"x","timestamp":"2026-12-01T10:00:00Z","cwd":"/Users/a/code","originator":"codex_cli_rs",)"
             R"("cli_version":"0.50.0","instructions":null})",
             "2026-12-01T10:00:00.100Z") +
         codexLine(
             "response_item",
             R"({"type":"message","role":"developer","content":[{"type":"input_text","text":"rules"}]})") +
         codexLine(
             "response_item",
             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n<cwd>/Users/a/code</cwd>\n</environment_context>"}]})",
             "2026-12-01T10:00:01Z") +
         codexLine(
             "response_item",
             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for x"},{"type":"input_text","text":"Make the tests pass"}]})",
             "2026-12-01T10:00:02Z") +
         codexLine("response_item",
                   R"({"type":"reasoning","summary":[],"content":null,"encrypted_content":"e"})") +
         codexLine(
             "response_item",
             R"({"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"call_1"})",
             "2026-12-01T10:00:03Z") +
         codexLine("response_item",
                   R"({"type":"function_call_output","call_id":"call_1","output":"{\"output\":\"a\\n\"}"})") +
         codexLine(
             "response_item",
             R"({"type":"custom_tool_call","status":"completed","call_id":"call_2","name":"apply_patch","input":"*** Begin Patch"})",
             "2026-12-01T10:00:05Z") +
         codexLine("response_item",
                   R"({"type":"custom_tool_call_output","call_id":"call_2","output":"Done!"})") +
         codexLine("event_msg", R"({"type":"token_count","info":null})") +
         codexLine(
             "response_item",
             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"All green."}]})",
             "2026-12-01T10:00:07Z") +
         codexLine("turn_context", R"({"cwd":"/elsewhere","approval_policy":"never"})");
}

TEST(SessionImport, CodexListAndRead) {
  const std::string home = testing::MakeTempDir() + "/.codex";
  const std::string day = home + "/sessions/2026/12/01";
  write(day + "/rollout-2026-12-01T10-00-00-" + kA + ".jsonl", codexRollout(), 100);
  write(day + "/rollout-2026-12-01T11-00-00-" + kB + ".jsonl", codexRollout(), 200);
  // The id "short" has 5 characters; the CodexID test shows 8 accepted and 7 refused. Being newer
  // than the two good files, it would come before them if it were listed.
  write(day + "/rollout-2026-12-01T12-00-00-short.jsonl", codexRollout(), 300);
  // Only injected parts: no first prompt.
  write(
      day + "/rollout-2026-12-01T13-00-00-" + kC + ".jsonl",
      codexLine("session_meta", R"({"cwd":"/x"})") +
          codexLine(
              "response_item",
              R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<user_instructions>x"}]})"),
      400);

  const auto found = ListCodex(home, "work");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].id, kB);
  EXPECT_EQ(
      EncodeJson(found[1]),
      R"({"provider":"codex","account":"work","id":")" + kA +
          R"(","folder":"/Users/a/code","first_prompt":"Make the tests pass","last_activity":"1970-01-01T00:01:40Z"})");

  auto read = ReadCodex(day + "/rollout-2026-12-01T10-00-00-" + kA + ".jsonl");
  ASSERT_TRUE(read) << ErrText(read);
  EXPECT_EQ(read->folder, "/Users/a/code");
  EXPECT_EQ(read->title, "");
  // The file ends while the agent's turn is open, so the turn_done comes from finishing the read
  // and not from a later message.
  EXPECT_EQ(kinds(read->items), "message tool_call tool_result tool_call tool_result text turn_done");
  EXPECT_EQ(read->items[0].text, "Make the tests pass");
  // The arguments arrive as JSON text inside a string and come out as the object itself. The patch
  // text below is not JSON and becomes a JSON string, while a tool's output stays plain text even
  // when it looks like JSON.
  EXPECT_EQ(read->items[1].input.text, R"({"command":["ls"]})");
  EXPECT_EQ(read->items[2].output, R"({"output":"a\n"})");
  EXPECT_EQ(read->items[3].input.text, R"("*** Begin Patch")");
  EXPECT_EQ(
      EncodeJson(read->items[4]),
      R"({"kind":"tool_result","at":"2026-12-01T10:00:05Z","tool_id":"call_2","output":"Done!","ok":true})");
}

TEST(SessionImport, CodexID) {
  struct Case {
    std::string name, id;
  };
  // The row of X shows that the stamp's characters do not matter, only its length. In
  // "rollout-.jsonl" start and end fit exactly (8 + 6 = 14 characters) with nothing between them,
  // so it passes the first length check and fails the second.
  for (const Case& c : std::vector<Case>{
           {"rollout-2026-12-01T10-00-00-" + kA + ".jsonl", kA},
           {"rollout-XXXXXXXXXXXXXXXXXXX-abcdefgh.jsonl", "abcdefgh"},
           {"rollout-2026-12-01T10-00-00-abcdefg.jsonl", ""},
           {"rollout-2026-12-01T10-00-00_" + kA + ".jsonl", ""},
           {"rollout-2026-12-01T10-00-00-" + kA + ".jsonl.zst", ""},
           {"rollout-2026-12-01T10-00-00-bad.id.jsonl", ""},
           {"session-2026-12-01T10-00-00-" + kA + ".jsonl", ""},
           {"rollout-.jsonl", ""},
       })
    EXPECT_EQ(codexID(c.name), c.id) << c.name;
}

TEST(SessionImport, Cuts) {
  // 8191 bytes of 'a', then a two-byte character across the cut point.
  const std::string text = std::string(8191, 'a') + "é" + std::string(1808, 'b');
  // Byte 8192 is the second byte of "é", so the cut steps back to 8191 and drops the whole
  // character. The next case, exactly 8192 bytes, is not cut at all.
  const std::string cut = cutText(text);
  EXPECT_EQ(cut, std::string(8191, 'a') + "… (cut)");
  EXPECT_EQ(cutText(std::string(8192, 'x')), std::string(8192, 'x'));

  // Counts characters, not bytes: "héllo" is 5 characters in 6 bytes.
  EXPECT_EQ(shortText("  héllo world  ", 5), "héllo…");
  EXPECT_EQ(shortText("abc def", 4), "abc…") << "trimmed again before the mark";
  EXPECT_EQ(shortText(" abc ", 3), "abc");

  EXPECT_EQ(cutInput("").text, "");
  // The space after the colon survives, which shows that small valid JSON is passed on as written
  // and not encoded anew.
  EXPECT_EQ(cutInput(R"({"a": 1})").text, R"({"a": 1})");
  EXPECT_EQ(cutInput("not json {").text, R"({"cut":"not json {"})");
  // Valid JSON, but 6 + 9000 + 2 = 9008 bytes, so it is cut all the same. The result is wrapped as
  // a string with its quotes escaped and remains valid JSON.
  const std::string big = R"({"k":")" + std::string(9000, 'v') + R"("})";
  const std::string got = cutInput(big).text;
  EXPECT_TRUE(got.starts_with(R"({"cut":"{\"k\":\"vvv)")) << got.substr(0, 40);
  // The raw string needs the delimiter x, because `)"` occurs in the text and would otherwise end
  // it.
  EXPECT_TRUE(got.ends_with(R"x(vvv… (cut)"})x"));
}

// Past 6000 items only the newest 3000 are kept; exactly 3000 are all kept.
TEST(SessionImport, ItemLimits) {
  const auto read = [](size_t texts, bool stamped) {
    std::string lines;
    for (size_t i = 0; i < texts; ++i)
      lines += claudeAssistant(R"([{"type":"text","text":"t)" + std::to_string(i) + R"("}])",
                               stamped ? "2026-12-01T10:00:00Z" : "");
    std::string_view src = lines;
    // Feeds the lines from memory; `src` shrinks with each call, and once it is empty the answer
    // is 0, the end.
    return ReadClaudeFrom([&](char* buf, size_t n) -> Result<size_t> {
      n = std::min(n, src.size());
      std::memcpy(buf, src.data(), n);
      src.remove_prefix(n);
      return n;
    });
  };
  auto many = read(7000, true);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->items.size(), kKeepItems);
  EXPECT_TRUE(many->left_out);
  // The 6001st item cuts the list to t3001 to t6000. With the 999 texts after that and the
  // turn_done there are 4000 items, and finishing drops the oldest 1000, which leaves t4001 first.
  EXPECT_EQ(many->items.front().text, "t4001");
  EXPECT_EQ(many->items.back().kind, "turn_done");

  // 2999 texts and the closing turn_done make exactly 3000, so nothing is dropped.
  auto exact = read(kKeepItems - 1, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->items.size(), kKeepItems);
  EXPECT_FALSE(exact->left_out);
  EXPECT_EQ(EncodeJson(exact->items.front().at), R"("0001-01-01T00:00:00Z")") << "no time seen yet";

  // A read error in the middle ends the read with it.
  auto failed = ReadCodexFrom([](char*, size_t) -> Result<size_t> { return Failf("read x: broken"); });
  EXPECT_EQ(ErrText(failed), "read x: broken");
}

TEST(SessionImport, ListsTheNewest500OfAllLogins) {
  const std::string root = testing::MakeTempDir();
  // The third login has a provider that is neither of the two known ones and must add nothing to
  // the list.
  std::vector<Login> logins{{"claude", "c1", root + "/.claude"},
                            {"codex", "x1", root + "/.codex"},
                            {"gemini", "g", root + "/.gemini"}};
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    // Both files of a round get the same id and time, giving 300 pairs of equal times that only
    // the order of the logins can settle.
    write(root + "/.claude/projects/p/" + id + ".jsonl", claudeUser(id, R"("hi")", "2026-12-01T00:00:00Z"),
          1000 + i);
    write(root + "/.codex/sessions/2026/12/01/rollout-2026-12-01T00-00-00-" + id + ".jsonl", codexRollout(),
          1000 + i);
  }
  const ImportList list = listSessions(logins);
  ASSERT_EQ(list.sessions.size(), kListed);
  // Equal times: the Claude Code session first.
  EXPECT_EQ(list.sessions[0].provider, "claude");
  EXPECT_EQ(list.sessions[1].provider, "codex");
  EXPECT_EQ(list.sessions[0].id, list.sessions[1].id);
  // 500 entries are the newest 250 pairs, i from 299 down to 50, so the oldest one listed has the
  // time 1000 + 50.
  EXPECT_EQ(list.sessions.back().last_activity, std::chrono::system_clock::from_time_t(1050));
  EXPECT_FALSE(list.sessions[0].folder_exists);
  const std::string one = EncodeJson(list.sessions[0]);
  EXPECT_TRUE(one.ends_with(R"(,"folder_exists":false})")) << one;
  // With no logins the list is an empty array, not a missing field.
  EXPECT_EQ(EncodeJson(listSessions({})), R"({"sessions":[]})");

  EXPECT_TRUE(isDir(root));
  EXPECT_FALSE(isDir("relative"));
  EXPECT_FALSE(
      isDir(root + "/.claude/projects/p/" + fmt::format("{:08d}-0000-4000-8000-000000000000", 1) + ".jsonl"));
}

TEST(SessionImport, ImportFileTakesTheNewestPlainCopy) {
  const std::string root = testing::MakeTempDir();
  const Login codex{"codex", "x", root + "/.codex"};
  write(root + "/.codex/sessions/2026/12/01/rollout-2026-12-01T00-00-00-" + kA + ".jsonl", "{}", 100);
  // The compressed copy is newer (900 against 100) but does not end in .jsonl, so the older plain
  // file is the answer.
  write(root + "/.codex/sessions/2026/12/02/rollout-2026-12-02T00-00-00-" + kA + ".jsonl.zst", "z", 900);
  EXPECT_EQ(importFile(kA, codex),
            root + "/.codex/sessions/2026/12/01/rollout-2026-12-01T00-00-00-" + kA + ".jsonl");

  const Login claude{"claude", "c", root + "/.claude"};
  // The oldest copy lies in the first folder, so simply taking the first match would fail here; b
  // and c then tie at 300.
  write(root + "/.claude/projects/a/" + kA + ".jsonl", "{}", 100);
  write(root + "/.claude/projects/b/" + kA + ".jsonl", "{}", 300);
  write(root + "/.claude/projects/c/" + kA + ".jsonl", "{}", 300);
  EXPECT_EQ(importFile(kA, claude), root + "/.claude/projects/b/" + kA + ".jsonl")
      << "the first of equal times";
  EXPECT_EQ(importFile(kB, claude), "");
}

TEST(SessionImport, FitFrame) {
  ImportLog log{.folder = "/x", .folder_exists = true};
  // Each number is padded to five digits and starts its text, so the check of the last item below
  // can tell that the newest one, 5499, was kept.
  for (int i = 0; i < 5500; ++i)
    log.items.push_back(Item{.kind = "text", .text = fmt::format("{:05d}", i) + std::string(5000, 'w')});
  ASSERT_GT(EncodeJson(log).size(), 25u << 20);
  fitFrame(log);
  const size_t size = EncodeJson(log).size();
  EXPECT_LE(size, kFrameBytes);
  // The lower bound of 8 MiB guards against dropping far more items than the limit calls for.
  EXPECT_GT(size, kFrameBytes * 8 / 10) << "about in proportion to the excess";
  EXPECT_TRUE(log.truncated);
  EXPECT_TRUE(log.items.back().text.starts_with("05499"));

  // The only item is already larger than the 50 bytes allowed. It stays, and since nothing was
  // dropped the log is not marked truncated.
  ImportLog one{.items = {Item{.kind = "text", .text = std::string(200, 'q')}}};
  fitFrame(one, 50);
  EXPECT_EQ(one.items.size(), 1u);
  EXPECT_FALSE(one.truncated);
  EXPECT_EQ(EncodeJson(ImportLog{}), R"({"folder":"","folder_exists":false,"title":"","items":[]})");
}

}  // namespace
}  // namespace varnel::sessionimport
