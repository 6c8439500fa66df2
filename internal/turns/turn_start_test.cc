#include "internal/turns/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

TEST(Turns, RefusalsEndInOneFailedState) {
  struct Case {
    std::string name;
    std::string data;
    std::string text;
  };
  Turn t;
  const Case cases[] = {
      {"folder", R"({"turn":"a","provider":"claude","text":"x","folder":"/elsewhere"})",
       "Varnel may not use /elsewhere on Test Mac. Add it there with `varnel-agent folders add /elsewhere`, then "
       "send a message to try again."},
      {"provider", R"({"provider":"nope","text":"x","folder":")" + t.root + "\"}",
       "This machine cannot run nope."},
      {"key", R"({"provider":"claude","key_refusal":"No key for this model.","folder":")" + t.root + "\"}",
       "No key for this model."},
      {"guest", R"({"provider":"claude","guest":true,"folder":")" + t.root + "\"}",
       "Someone other than this agent's runner asked for this session, so it runs only in a fresh folder of its "
       "own, which Varnel did not get."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turn one;
    std::string data = c.data;
    size_t at = data.find(t.root);
    if (at != std::string::npos) data.replace(at, t.root.size(), one.root);
    one.hub("start", "t-" + c.name, data);
    ASSERT_TRUE(one.waitState("failed"));
    std::vector<Frame> failed;
    for (const Frame& f : one.out("state")) {
      if (f.data.text.find("failed") != std::string::npos) failed.push_back(f);
    }
    ASSERT_EQ(failed.size(), 1u);
    Result<State> st = DecodeJson<State>(failed[0].data.text);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, c.text);
  }
  // A provider the catalog names as an ACP agent runs through the generic
  // ACP adapter, given the catalog row and the tools folder.
  std::string acp_seen;
  Turn acp([&](Options& o) {
    o.Tools = "/tools";
    o.AcpAgent = [&](const link::ProviderEntry& e,
                     const std::string& tools) -> std::shared_ptr<agent::Runner> {
      acp_seen = e.id + "@" + tools;
      return acp.agent;
    };
  });
  acp.hub("start", "t1", R"({"provider":"opencode","text":"hi","folder":")" + acp.root + "\"}");
  ASSERT_TRUE(acp.agent->WaitSessions(1));
  EXPECT_EQ(acp_seen, "opencode@/tools");
  // Not Claude: the briefing comes in front of the first message.
  ASSERT_TRUE(testing::WaitUntil([&] { return acp.agent->Sessions()[0]->Sent().size() == 1; }));
  EXPECT_TRUE(acp.agent->Sessions()[0]->Sent()[0].ends_with("\n\nhi"));

  // A thread that ran as an ordinary session is not made read-only later.
  Turn ordinary;
  ordinary.answerWith({});
  ordinary.hub("start", "t1", ordinary.startData());
  ASSERT_TRUE(ordinary.waitState("idle"));
  ordinary.hub("stop", "t1", "");
  ordinary.hub("start", "t1",
               R"({"turn":"b","provider":"claude","read_only":true,"folder":")" + ordinary.root + "\"}");
  ASSERT_TRUE(ordinary.waitState("failed"));
  EXPECT_EQ(
      ordinary.out("state").back().data.text,
      R"({"state":"failed","text":"This session was not started read-only: Varnel will not make it so now. Send the message again."})");
  EXPECT_TRUE(ordinary.log->Has("runner: a start asked to make an ordinary session read-only; refused"));

  Turn fails;
  fails.agent->FailStarts("agent: claude is not installed");
  fails.hub("start", "t1", fails.startData());
  ASSERT_TRUE(fails.waitState("failed"));
  EXPECT_NE(
      fails.out("state").back().data.text.find("The agent could not start: agent: claude is not installed"),
      std::string::npos);
}

// A worktree is made under the repository's busy lock, and a lock that
// cannot be had ends the start with its words.
TEST(Turns, WorktreesAreMadeUnderTheBusyLock) {
  struct Trees : WorktreeMaker {
    std::mutex mu;
    std::vector<std::string> steps;
    std::atomic<bool> busy{false};
    void step(const std::string& s) {
      std::lock_guard lock(mu);
      steps.push_back(s);
    }
    Result<std::function<void()>> lockBusy(const Context&, const std::string&) override {
      if (busy)
        return Fail(Error(
            "The repository is busy: another session is starting, making a worktree or running git there. Try again in a moment."));
      step("lock");
      return std::function<void()>([this] { step("release"); });
    }
    Result<Made> make(const Context&, const std::string& folder, const std::string&, const std::string& b,
                      const std::string&) override {
      step("make");
      return Made{folder, folder, b, ""};
    }
    void remove(const Made&) override {}
  };
  auto trees = std::make_shared<Trees>();
  Turn t([&](Options& o) { o.Worktrees = trees; });
  t.hub("start", "t1", t.startData(R"(,"worktree":true)"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  {
    std::lock_guard lock(trees->mu);
    EXPECT_EQ(trees->steps, (std::vector<std::string>{"lock", "make", "release"}));
  }
  trees->busy = true;
  t.hub("start", "t2", t.startData(R"(,"worktree":true)"));
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_NE(t.out("state").back().data.text.find("The repository is busy"), std::string::npos);
  EXPECT_EQ(t.agent->Sessions().size(), 1u);
}

// A worktree maker that waits until its context ends, then says it made one.
struct SlowWorktrees : WorktreeMaker {
  std::atomic<int> entered{0};
  std::atomic<int> removed{0};
  Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                    const std::string&, const std::string&) override {
    ++entered;
    ctx.Wait();
    return Made{folder + "/.varnel/worktrees/" + thread_id, folder, "varnel/x", ""};
  }
  void remove(const Made&) override { ++removed; }
};

TEST(Turns, StopAndInterruptCancelAStartInPreparation) {
  auto trees = std::make_shared<SlowWorktrees>();
  Turn t([&](Options& o) { o.Worktrees = trees; });
  int n = 0;
  for (const std::string type : {"stop", "interrupt"}) {
    SCOPED_TRACE(type);
    std::string id = "t-" + type;
    t.hub("start", id, t.startData(R"(,"worktree":true)"));
    ++n;
    ASSERT_TRUE(testing::WaitUntil([&] { return trees->entered.load() == n; }));
    t.hub(type, id, "");
    ASSERT_TRUE(testing::WaitUntil([&] { return trees->removed.load() == n; }));
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::vector<Frame> s = t.out("state");
      return !s.empty() && s.back().thread_id == id && s.back().data.text.find("failed") != std::string::npos;
    }));
    EXPECT_EQ(
        t.out("state").back().data.text,
        R"({"state":"failed","text":"The start was stopped before its agent began. Send a message to try again."})");
  }
  EXPECT_TRUE(t.agent->Sessions().empty());
}

// A worktree session that is named starts on a temporary branch, tells
// its agent the branch will change, and is renamed once naming ends.
TEST(Turns, NamingRenamesTheTemporaryBranch) {
  struct Trees : WorktreeMaker {
    std::mutex mu;
    std::string branch;
    std::string renamed_to;
    Result<Made> make(const Context&, const std::string& folder, const std::string&, const std::string& b,
                      const std::string&) override {
      std::lock_guard lock(mu);
      branch = b;
      return Made{folder, folder, b, ""};
    }
    void remove(const Made&) override {}
    void named(const Context&, const std::string&, const Made&, const Result<Naming>& n) override {
      std::lock_guard lock(mu);
      renamed_to = n ? n->branch : "failed";
    }
  };
  auto trees = std::make_shared<Trees>();
  Latch release;
  Turn t([&](Options& o) {
    o.Worktrees = trees;
    o.Namer = [&](const Context& ctx, const std::string&, const std::string& text, const std::string&,
                  const std::string&) -> Result<Naming> {
      (void)release.Wait(ctx);
      return Naming{"Title of " + text, "feat/" + text};
    };
  });
  t.hub("start", "thread-0001-abcd",
        t.startData(R"(,"worktree":true,"name":true,"append_system_prompt":"hub says")"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  {
    std::lock_guard lock(trees->mu);
    EXPECT_EQ(trees->branch, "varnel/0001abcd");
  }
  std::string prompt = t.agent->Sessions()[0]->opts.append_system_prompt;
  EXPECT_NE(prompt.find("hub says\n\n" + branchBlock()), std::string::npos) << prompt;
  release.Close();
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(trees->mu);
    return trees->renamed_to == "varnel/feat/hello";
  }));
  // The start's own prefix leads the name, whether naming ends before the
  // worktree is made or after.
  t.hub("start", "thread-0002-abcd", t.startData(R"(,"worktree":true,"name":true,"branch_prefix":" team ")"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(trees->mu);
    return trees->branch == "team/feat/hello" || trees->renamed_to == "team/feat/hello";
  }));
}

// A start without a worktree is named in the background, and a worktree
// start that fails still reports the title its naming found; the hub gets
// a state with the title alone. A namer that fails is logged and the hub
// keeps its own name.
TEST(Turns, NamingReachesTheHubWhateverTheStart) {
  std::atomic<bool> failing{false};
  Turn t([&](Options& o) {
    o.Namer = [&](const Context&, const std::string&, const std::string& text, const std::string&,
                  const std::string&) -> Result<Naming> {
      if (failing) return Fail(Error("claude: not signed in"));
      return Naming{"Title of " + text, "feat"};
    };
  });
  auto statesOf = [&](const std::string& thread) {
    std::vector<std::string> v;
    for (const Frame& f : t.out("state")) {
      if (f.thread_id == thread) v.push_back(f.data.text);
    }
    return v;
  };
  const std::string title = R"({"state":"","title":"Title of hello"})";
  auto titled = [&](const std::string& thread) {
    return testing::WaitUntil([&] {
      std::vector<std::string> v = statesOf(thread);
      return std::find(v.begin(), v.end(), title) != v.end();
    });
  };
  t.hub("start", "plain", t.startData(R"(,"name":true)"));
  EXPECT_TRUE(titled("plain"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  // The test's folder is no git repository, so its worktree cannot be made;
  // a folder outside the allowed ones is refused.
  t.hub("start", "no-repo", t.startData(R"(,"name":true,"worktree":true)"));
  t.hub("start", "far",
        R"({"turn":"a","provider":"claude","text":"hello","name":true,"worktree":true,)"
        R"("folder":"/elsewhere"})");
  for (const char* thread : {"no-repo", "far"}) {
    SCOPED_TRACE(thread);
    EXPECT_TRUE(titled(thread));
    // The title and the failure come from two workers, in either order.
    auto failures = [&] {
      std::vector<std::string> v = statesOf(thread);
      return std::count_if(v.begin(), v.end(),
                           [](const std::string& s) { return s.starts_with(R"({"state":"failed")"); });
    };
    EXPECT_TRUE(testing::WaitUntil([&] { return failures() == 1; }));
  }
  EXPECT_EQ(t.agent->Sessions().size(), 1u);

  failing = true;
  t.hub("start", "unnamed", t.startData(R"(,"name":true)"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return t.log->Has("runner: naming the session failed; the hub's name stays"); }));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  for (const std::string& s : statesOf("unnamed")) EXPECT_EQ(s.find("title"), std::string::npos) << s;
}

TEST(Turns, ASideChatRunsOnlyInItsOwnersFolder) {
  Turn t;
  std::string owner = t.root + "/app";
  std::filesystem::create_directories(owner + "/sub");
  std::filesystem::create_symlink(owner, t.root + "/link");
  auto side = [&](const std::string& owner_id, const std::string& folder) {
    return R"({"turn":"s","provider":"claude","read_only":true,"side_of":")" + owner_id +
           R"(","text":"q","folder":")" + folder + R"("})";
  };
  // The owner never ran here.
  t.hub("start", "side1", side("owner", owner));
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_NE(t.out("state").back().data.text.find("has no folder on this device yet"), std::string::npos);

  t.answerWith({"ok"});
  t.hub("start", "owner", t.startData().replace(t.startData().find(t.root), t.root.size(), owner));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.agent->Sessions().size() == 1; }));
  t.hub("start", "side2", side("owner", owner + "/sub"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<Frame> st = t.out("state");
    return std::any_of(st.begin(), st.end(), [](const Frame& f) {
      return f.thread_id == "side2" &&
             f.data.text.find("A side chat runs only in its session's own folder.") != std::string::npos;
    });
  }));
  // Through a link to the owner's folder it is accepted, and the chat's
  // session requests work there although it only reads.
  t.hub("start", "side3", side("owner", t.root + "/link"));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  EXPECT_EQ(t.agent->Sessions()[1]->opts.dir, owner);
  EXPECT_EQ(
      askOf(t, "f1", "side3", R"({"kind":"files","path":"","work_dir":")" + owner + R"("})").substr(0, 8),
      R"({"path":)");
  EXPECT_EQ(askOf(t, "d1", "side3", R"({"kind":"diff","work_dir":")" + owner + R"("})"),
            "!This session only reads: Varnel runs and changes nothing for it on this device.");
}

}  // namespace
}  // namespace varnel::runner
