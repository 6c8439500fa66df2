#include "internal/terminal/actions.h"

#include <gtest/gtest.h>

#include "internal/terminal/fixture_test.h"
#include "testing/support.h"

namespace varnel::terminal {
namespace {

using testing::WaitUntil;
using testing::WriteFile;

std::string actionsJson(const std::string& body) { return R"({"actions":[)" + body + "]}"; }

struct ActionsFixture : Fixture {
  std::shared_ptr<Actions> actions = std::make_shared<Actions>(terms);
  explicit ActionsFixture(const Clock* clock = nullptr) : Fixture("/bin/bash", clock) {
    actions = std::make_shared<Actions>(terms);
  }
  ~ActionsFixture() {
    terms->shutdown();
    actions.reset();
  }
  bool progressed(const std::string& text) {
    bool ok = WaitUntil([&] {
      for (const std::string& p : host->progressOf("t1"))
        if (p == text) return true;
      return false;
    });
    if (!ok) {
      std::string all;
      for (const std::string& p : host->progressOf("t1")) all += p + "\n";
      ADD_FAILURE() << "no progress " << text << " in\n" << all;
    }
    return ok;
  }
};

TEST(Actions, ListingReadsEveryRepositoryInNameOrder) {
  ActionsFixture f;
  const std::string web = testing::MakeTempDir("web"), api = testing::MakeTempDir("api"),
                    docs = testing::MakeTempDir("docs");
  WriteFile(web + "/varnel.json", "{not json");
  WriteFile(api + "/varnel.json",
            actionsJson(R"({"name":"Test","command":"make test"},{"name":"Test","command":"again"},)"
                        R"({"name":"Serve","command":"make serve","on":"create","wait":true})"));
  f.host->setRepos("t1", {{"web", web}, {"api", api}, {"docs", docs}});
  ActionList got = f.actions->list(
      "t1", f.dir,
      {link::Action{.id = "test", .name = "Tests", .command = "npm test"},
       link::Action{.name = "", .command = "x"}, link::Action{.name = "Lint", .command = "npm run lint"}});
  ASSERT_EQ(got.actions.size(), 3u);
  EXPECT_EQ(got.actions[0].id, "test");
  EXPECT_EQ(got.actions[0].command, "npm test");
  EXPECT_EQ(got.actions[0].from, "project");
  EXPECT_EQ(got.actions[1].id, "serve");
  EXPECT_EQ(got.actions[1].repo, "api");
  EXPECT_EQ(got.actions[2].id, "lint");
  ASSERT_EQ(got.problems.size(), 3u);
  EXPECT_EQ(got.problems[0], "api/varnel.json: Test: another action has the id \"test\".");
  EXPECT_TRUE(got.problems[1].starts_with("web/varnel.json: varnel.json could not be read: "))
      << got.problems[1];
  EXPECT_EQ(got.problems[2], "Project settings: An action needs a name.");

  // A session of one folder without any action.
  ActionList none = f.actions->list("t2", f.dir, {});
  EXPECT_EQ(EncodeJson(none), R"({"actions":[]})");
  // An unreadable file is a problem of its own.
  const std::string odd = testing::MakeTempDir("odd");
  ASSERT_EQ(::mkdir((odd + "/varnel.json").c_str(), 0700), 0);
  ActionList unread = f.actions->list("t3", odd, {});
  EXPECT_EQ(unread.problems, std::vector<std::string>{"varnel.json could not be read."});
}

TEST(Actions, SetupWaitsForTheWaitedActionOnly) {
  ActionsFixture f;
  WriteFile(
      f.dir + "/varnel.json",
      actionsJson(
          R"({"name":"Install","command":"until [ -e go1 ]; do sleep 0.02; done; echo installed","on":"create","wait":true},)"
          R"({"name":"Serve","command":"until [ -e go2 ]; do sleep 0.02; done","on":"create"},)"
          R"({"name":"Manual","command":"echo no"})"));
  std::shared_ptr<Latch> signal = f.actions->setup("t1", f.dir, {});
  ASSERT_TRUE(f.progressed("Setup: Install (until [ -e go1 ]; do sleep 0.02; done; echo installed)…"));
  EXPECT_FALSE(signal->Closed());
  // Terminal 1 belongs to the action once it runs there (the note comes
  // first): "terminal" rejoins it, "run_action" refuses.
  const std::string install = "until [ -e go1 ]; do sleep 0.02; done; echo installed";
  ASSERT_TRUE(WaitUntil([&] { return f.terms->terminalBusy("t1", 1).command == install; }));
  Result<TerminalOpened> joined = f.terms->terminalRequest("t1", f.dir, 1, 0, 0);
  ASSERT_TRUE(joined);
  EXPECT_NE(std::string(joined->scrollback).find("\33[1;36m▶ Install\33[0m"), std::string::npos);
  Result<ActionRun> refused = f.actions->run("t1", f.dir, "manual", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTerminalBusy);
  EXPECT_EQ(f.terms->terminalBusy("t1", 1).command, install);

  WriteFile(f.dir + "/go1", "");
  ASSERT_TRUE(signal->Wait(Context::Background()));
  ASSERT_TRUE(f.progressed("Setup: Serve (until [ -e go2 ]; do sleep 0.02; done)…"));
  // The agent may start now, while the second action still runs.
  EXPECT_TRUE(WaitUntil([&] { return f.terms->running("t1").starts_with("until [ -e go2 ]"); }));
  WriteFile(f.dir + "/go2", "");
  ASSERT_TRUE(f.progressed("Setup: Serve done in 0s."));
  EXPECT_TRUE(f.progressed("Setup: Install done in 0s."));

  // The next terminal continues the actions' output and offsets.
  ASSERT_TRUE(WaitUntil([&] { return f.terms->live("t1") == nullptr; }));
  EXPECT_TRUE(f.host->offsetsRunOn("t1"));
  // Counted before the new shell can print its prompt.
  std::int64_t printed = 0;
  for (const TerminalOutput& o : f.host->outputs("t1")) printed += static_cast<std::int64_t>(o.data.size());
  Result<TerminalOpened> next = f.terms->terminalRequest("t1", f.dir, 1, 0, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->end, printed);
  EXPECT_NE(std::string(next->scrollback).find("installed"), std::string::npos);
  f.type("t1", "echo shell-here\n");
  ASSERT_TRUE(f.saw("t1", "shell-here"));
  EXPECT_TRUE(f.host->offsetsRunOn("t1"));
}

TEST(Actions, SetupReportsFailuresAndGoesOn) {
  FakeClock clock;
  ActionsFixture f(&clock);
  WriteFile(
      f.dir + "/varnel.json",
      actionsJson(
          R"({"name":"Fail","command":"until [ -e go ]; do sleep 0.02; done; exit 1","on":"create","wait":true},)"
          R"({"name":"Killed","command":"kill -9 $$","on":"create","wait":true},)"
          R"({"name":"Other","command":"true","on":"create"})"));
  std::shared_ptr<Latch> signal = f.actions->setup("t1", f.dir, {});
  ASSERT_TRUE(f.progressed("Setup: Fail (until [ -e go ]; do sleep 0.02; done; exit 1)…"));
  clock.Advance(seconds(3));
  WriteFile(f.dir + "/go", "");
  EXPECT_TRUE(f.progressed("Setup: Fail failed (exit 1) after 3s. Open the terminal to see why."));
  EXPECT_TRUE(f.progressed("Setup: Killed failed (exit -1) after 0s. Open the terminal to see why."));
  ASSERT_TRUE(signal->Wait(Context::Background()));
  EXPECT_TRUE(f.progressed("Setup: Other done in 0s."));
}

TEST(Actions, SetupWithoutWaitingClosesAtOnce) {
  ActionsFixture f;
  EXPECT_TRUE(f.actions->setup("t1", f.dir, {})->Closed());
  WriteFile(f.dir + "/varnel.json",
            actionsJson(R"({"name":"Slow","command":"until [ -e go ]; do sleep 0.02; done","on":"create"})"));
  EXPECT_TRUE(f.actions->setup("t1", f.dir, {})->Closed());
  ASSERT_TRUE(f.progressed("Setup: Slow (until [ -e go ]; do sleep 0.02; done)…"));
  WriteFile(f.dir + "/go", "");
  EXPECT_TRUE(f.progressed("Setup: Slow done in 0s."));
}

TEST(Actions, AShutdownEndsTheSetupBeforeItsNextAction) {
  ActionsFixture f;
  WriteFile(f.dir + "/varnel.json",
            actionsJson(R"({"name":"First","command":"sleep 30","on":"create","wait":true},)"
                        R"({"name":"Second","command":"sleep 30","on":"create"})"));
  std::shared_ptr<Latch> signal = f.actions->setup("t1", f.dir, {});
  ASSERT_TRUE(f.progressed("Setup: First (sleep 30)…"));
  ASSERT_TRUE(WaitUntil([&] { return f.terms->live("t1") != nullptr; }));
  f.terms->shutdown();
  EXPECT_TRUE(f.progressed("Setup: Second could not run: Varnel is stopping on this machine."));
  EXPECT_TRUE(signal->Wait(Context::Background()));
  f.actions->end();
}

TEST(Actions, RunActionTypesIntoAnIdleShell) {
  ActionsFixture f;
  const std::string repo = testing::MakeTempDir("it's");
  f.host->setRepos("t1", {{"it's", repo}, {"other", f.dir}});
  const std::vector<link::Action> project = {
      link::Action{.name = "Where", .command = "echo at-$(basename \"$PWD\")", .repo = "it's"},
      link::Action{.name = "Gone", .command = "true", .repo = "missing"}};
  ASSERT_TRUE(f.terms->terminalRequest("t1", f.dir, 1, 0, 0));
  f.type("t1",
         "echo re"
         "ady\n");
  ASSERT_TRUE(f.saw("t1", "ready"));
  Result<ActionRun> ran = f.actions->run("t1", f.dir, "where", project);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->action.id, "where");
  ASSERT_TRUE(f.saw("t1", "at-" + repo.substr(repo.rfind('/') + 1)));
  EXPECT_EQ(TypedLine("/a", "/b/it's", "make"), "cd '/b/it'\\''s' && make\n");
  EXPECT_EQ(TypedLine("/a", "/a", "make"), "make\n");

  Result<ActionRun> gone = f.actions->run("t1", f.dir, "gone", project);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Gone runs in missing, which this session does not have.");
  Result<ActionRun> none = f.actions->run("t1", f.dir, "nope", project);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "This session has no action \"nope\".");

  f.type("t1", "sleep 30\n");
  ASSERT_TRUE(WaitUntil([&] { return !f.terms->running("t1").empty(); }));
  Result<ActionRun> busy = f.actions->run("t1", f.dir, "where", project);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), kTerminalBusy);
}

TEST(Actions, AnActionWithoutATerminalStartsOne) {
  ActionsFixture f;
  Result<ActionRun> ran = f.actions->run("t1", f.dir, "hello",
                                         {link::Action{.name = "Hello",
                                                       .command = "echo hel"
                                                                  "lo; exit 0"}});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(f.saw("t1", "hello"));
  EXPECT_TRUE(WaitUntil([&] { return f.host->exited("t1") == 1; }));
}

TEST(Actions, AnActionRepositoryNoLongerAllowed) {
  ActionsFixture f;
  f.host->setRepos("t1", {{"web", "/"}});
  Result<std::string> dir = f.actions->actionDir("t1", f.dir, link::Action{.name = "A", .repo = "web"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "web's folder is not one Varnel may use on this machine any more.");
  // Without a project record an action runs in the session's folder.
  EXPECT_EQ(f.actions->actionDir("t2", f.dir, link::Action{.name = "A", .repo = "web"}).value_or(""), f.dir);
}

TEST(WithSecrets, NotesShadowedNamesAndPutsTheRestInFront) {
  SecretsGiven got =
      WithSecrets({"PATH=/bin", "STRIPE_KEY=mine"}, "claude",
                  {{"STRIPE_KEY", "theirs"}, {"DB_URL", "pg://x"}, {"ANTHROPIC_API_KEY", "k"}});
  EXPECT_EQ(got.env, (EnvList{"DB_URL=pg://x", "PATH=/bin", "STRIPE_KEY=mine"}));
  EXPECT_EQ(got.note, "Not given to this session, because this device sets them itself: STRIPE_KEY.");
  SecretsGiven none = WithSecrets({"PATH=/bin"}, "claude", {});
  EXPECT_EQ(none.env, EnvList{"PATH=/bin"});
  EXPECT_EQ(none.note, "");
}

}  // namespace
}  // namespace varnel::terminal
