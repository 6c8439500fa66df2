/*
 * Checks the action rules through exact results: ids made from names, the error text of a refusal,
 * the normalised fields, and the outcome of reading and merging whole lists. Tables of cases drive
 * the id and refusal tests, and a small builder supplies actions that tests then alter. Error
 * texts are compared word for word, so rewording one in the code means changing it here.
 */
#include "internal/link/actions.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::link {
namespace {

Action named(std::string name, std::string command = "make") {
  Action a;
  a.name = std::move(name);
  a.command = std::move(command);
  return a;
}

// The 39-letter case reaches 40 with the dash for its space, so the loop ends before "b" is read
// and trimming leaves 39.
TEST(ActionID, FromNames) {
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Run the tests!", "run-the-tests"},
      {"  Build & Deploy  ", "build-deploy"},
      {"\u00dcn\u00efcode app", "n-code-app"},
      {"!!!", ""},
      {"a--b", "a-b"},
      {"\u212Aelvin", "kelvin"},                              // KELVIN SIGN lower-cases to k
      {std::string(39, 'a') + " b c", std::string(39, 'a')},  // cut at 40, then trimmed
      {std::string(45, 'x'), std::string(40, 'x')},
      {"bad\xff"
       "byte",
       "bad-byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(ActionID(c.name), c.id) << c.name;
}

TEST(ActionClean, Rules) {
  // Changes one field of an otherwise valid action, so a refusal can come only from that field.
  auto with = [](auto change) {
    Action a = named("Build");
    change(a);
    return a;
  };
  struct Case {
    Action in;
    std::string error;  // empty when it passes
  } cases[] = {
      {named(" \t"), "An action needs a name."},
      {named(std::string(60, 'n')), ""},
      {named(std::string(61, 'n')),
       "\"" + std::string(61, 'n') + "\": a name is one line of at most 60 characters."},
      {named("two\nlines"), "\"two\\nlines\": a name is one line of at most 60 characters."},
      {named("Build", "  "), "Build needs a command."},
      {named("Build", std::string(4000, 'c')), ""},
      {named("Build", std::string(4001, 'c')), "Build: the command is longer than 4000 characters."},
      {named("!!!"), "!!!: its id \"\" may have only lower-case letters, digits and dashes."},
      {with([](Action& a) { a.id = "Build"; }),
       "Build: its id \"Build\" may have only lower-case letters, digits and dashes."},
      {with([](Action& a) { a.on = "Create"; }),
       "Build: \"on\" is create, manual or settle, not \"Create\"."},
      {with([](Action& a) { a.preview = "HTTP://x"; }),
       "Build: the preview address starts with http:// or https://."},
      {with([](Action& a) { a.preview = "https://"; }), ""},
      {with([](Action& a) { a.repo = "api"; }), ""},
      {with([](Action& a) { a.repo = "api/web"; }),
       "Build: the repository is named by its folder name only."},
      {with([](Action& a) { a.repo = "a\\b"; }), "Build: the repository is named by its folder name only."},
      {with([](Action& a) { a.repo = "."; }), "Build: the repository is named by its folder name only."},
      {with([](Action& a) { a.repo = " .. "; }), "Build: the repository is named by its folder name only."},
  };
  for (const Case& c : cases) {
    Result<Action> r = Clean(c.in);
    EXPECT_EQ(ErrText(r), c.error) << c.in.name;
  }
}

TEST(ActionClean, Normalises) {
  Action a = named("  Start app ", "  npm start\n");
  a.wait = true;
  a.preview = " http://localhost:3000 ";
  Action got = *Clean(a);
  EXPECT_EQ(got.name, "Start app");
  EXPECT_EQ(got.command, "npm start");
  EXPECT_EQ(got.id, "start-app");
  EXPECT_EQ(got.on, "manual");
  EXPECT_FALSE(got.wait);  // only "create" waits
  EXPECT_EQ(got.preview, "http://localhost:3000");

  // Clean took its argument by value, so `a` still holds the untrimmed texts and the set flag;
  // only the trigger differs from the first call.
  a.on = "create";
  EXPECT_TRUE(Clean(a)->wait);
}

// Five entries go in and three come out: "build!" yields the id "build" that "Build" already took,
// and the nameless one is refused. Problems keep the order of the file.
TEST(ActionFile, GoodFile) {
  Result<ParsedActions> r = ParseActions(R"({
    "other": {"ignored": true},
    "actions": [
      {"name": "Set up", "command": "npm ci", "on": "create", "wait": true, "unknown": 1},
      {"id": "web", "name": "Web", "command": "npm run dev", "preview": "http://localhost:5173",
       "key": "w", "repo": "app", "from": "project"},
      {"name": "Build", "command": "make"},
      {"name": "build!", "command": "make all"},
      {"name": "", "command": "x"}
    ]})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->actions.size(), 3u);
  EXPECT_EQ(EncodeJson(r->actions[0]),
            R"({"id":"set-up","name":"Set up","command":"npm ci","on":"create","wait":true,)"
            R"("from":"repo"})");
  // The file said "project" for this entry and the reader replaced it. The absent trigger is
  // written as "manual", and the false `wait` is left out.
  EXPECT_EQ(EncodeJson(r->actions[1]),
            R"({"id":"web","name":"Web","command":"npm run dev","on":"manual",)"
            R"("preview":"http://localhost:5173","key":"w","repo":"app","from":"repo"})");
  EXPECT_EQ(r->actions[2].id, "build");
  EXPECT_EQ(r->problems, (std::vector<std::string>{"build!: another action has the id \"build\".",
                                                   "An action needs a name."}));
}

// A wrong type in one entry fails the whole file, because decoding comes before any entry is
// checked; an entry that decodes but breaks a rule costs only itself.
TEST(ActionFile, BadFiles) {
  for (std::string_view text : {"{", "[1,2]", R"({"actions": "x"})", R"({"actions": [{"name": 5}]})", ""}) {
    Result<ParsedActions> r = ParseActions(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("varnel.json could not be read: ")) << r.error().message();
  }
  // No actions at all is a readable file.
  for (std::string_view text : {"{}", "null", R"({"actions": null})"}) {
    Result<ParsedActions> r = ParseActions(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(r->actions.empty());
    EXPECT_TRUE(r->problems.empty());
  }
}

// Of 33 entries, 0 to 29 fill the list, 30 is refused for its empty command, 31 is valid and trips
// the limit, and 32 is never looked at, hence two problems.
TEST(ActionFile, KeepsThirty) {
  std::string text = R"({"actions": [)";
  for (int i = 0; i < 33; ++i) {
    if (i) text += ",";
    // A bad action past the limit is still reported before the walk stops.
    if (i == 30) {
      text += R"({"name": "Late", "command": ""})";
    } else {
      text += R"({"name": "Step )" + std::to_string(i) + R"(", "command": "true"})";
    }
  }
  text += "]}";
  Result<ParsedActions> r = ParseActions(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->actions.size(), 30u);
  EXPECT_EQ(r->actions.back().id, "step-29");
  EXPECT_EQ(r->problems,
            (std::vector<std::string>{"Late needs a command.", "Only the first 30 actions are used."}));
}

TEST(ActionMerge, RepoThenProject) {
  auto act = [](std::string id, std::string command, std::string from = "repo") {
    Action a = named(id, std::move(command));
    a.id = std::move(id);
    a.from = std::move(from);
    return a;
  };
  // Project actions go in with no origin, so the expected "project" must come from the merge. The
  // second "a" is dropped, "b" is replaced in its place and "c" is appended.
  std::vector<Action> merged = MergeActions({act("a", "first"), act("b", "repo b"), act("a", "second")},
                                            {act("b", "project b", ""), act("c", "project c", "")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], act("a", "first"));
  EXPECT_EQ(merged[1], act("b", "project b", "project"));
  EXPECT_EQ(merged[2], act("c", "project c", "project"));
}

}  // namespace
}  // namespace varnel::link
