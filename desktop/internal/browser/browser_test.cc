/*
 * Exercises the tab registry against a shell that records its calls in place of a real window, so
 * limits, control and cancellation are checked without a browser. Each registry test builds its
 * own Rig, whose ids count up from T1, which is why expected call lists and JSON can name T1 and
 * T2. Where two parties must meet, a second thread plays one of them and latches fix the order of
 * events. The address rule and the error sentences are plain functions and are checked without a
 * registry.
 */
#include "desktop/internal/browser/browser.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/internal/browser/recorded_test.h"
#include "internal/base/queue.h"

namespace varnel::desktop::browser {
namespace {

// The registry comes last because its options take the shell and the log, and its id function
// reads n through `this`: members are built in this order and destroyed in reverse. The captured
// `this` also means a Rig has to stay where it was built.
struct Rig {
  std::shared_ptr<RecordedShell> shell = std::make_shared<RecordedShell>();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::atomic<int> n{0};
  Browser b{Options{.shell = shell, .log = log, .new_id = [this] { return "T" + std::to_string(++n); }}};
};

TEST(Address, Rule) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"  about:blank  ", "about:blank"},
      {"ABOUT:BLANK", ""},
      {"about:srcdoc", ""},
      {"localhost:3000", "http://localhost:3000"},
      {"app.localhost:8080/x", "http://app.localhost:8080/x"},
      {"127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"127.9.9.9", "http://127.9.9.9"},
      {"[::1]:3000", "http://[::1]:3000"},
      {"example.com", "https://example.com"},
      {"192.168.1.10:80", "https://192.168.1.10:80"},
      {"HTTPS://Example.com/A?b=1#c", "HTTPS://Example.com/A?b=1#c"},
      {"http://example.com/é", "http://example.com/é"},
      {"ftp://example.com", ""},
      {"localhost:abc", ""},
      {"https://a.com:12x/", ""},
      {"https://user@example.com", ""},
      {"https://user:pw@example.com", ""},
      {"http://:3000", ""},
      {"", ""},
      {"   ", ""},
      {"http://example.com/a b", ""},
      {"http://example.com\\x", ""},
      {"http://exa\nmple.com", ""},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
  };
  for (const Case& c : cases) {
    auto got = Address(c.in);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the assertion fails, which is when there is an
      // address to print.
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_TRUE(Is(got.error(), kErrOnlyWeb)) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Words, Sentences) {
  EXPECT_EQ(Words(kErrTooManyTabs), "Too many tabs are open; close one first.");
  EXPECT_EQ(Words(kErrNoWindow), "Varnel's window is not open on this computer.");
  EXPECT_EQ(Words(Error("browser: step is -1, 0 or 1")), "Step is -1, 0 or 1.");
  // The full stop is added without looking at the text's end, so one that already has a stop gets
  // two.
  EXPECT_EQ(Words(Error("ends with a stop.")), "Ends with a stop..");
  // With nothing left after the prefix the answer is empty, not a lone full stop.
  EXPECT_EQ(Words(Error("browser: ")), "");
  // é is two bytes in UTF-8, so upper-casing has to work on the character, not on the first byte.
  EXPECT_EQ(Words(Error("browser: é")), "É.");
}

TEST(Browser, LimitsAndEmptyThread) {
  Rig r;
  Context ctx = Context::Background();
  auto none = r.b.Open(ctx, "", "about:blank");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoTab));
  // The empty thread is refused before the window hears of it.
  EXPECT_TRUE(r.shell->Calls().empty());

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.b.Open(ctx, "a", "about:blank")) << i;
  auto ninth = r.b.Open(ctx, "a", "about:blank");
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(Is(ninth.error(), kErrTooManyTabs));
  // Thread a holds 8 and t0 and t1 add 8 each: 24, exactly kMaxTabs, with no thread above its own
  // 8. Thread z has no tab yet, so its refusal can only come from the total.
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.b.Open(ctx, "t" + std::to_string(t), "about:blank"));
  EXPECT_EQ(r.b.Tabs("a").size(), 8u);
  auto extra = r.b.Open(ctx, "z", "about:blank");  // the 25th
  ASSERT_FALSE(extra);
  EXPECT_TRUE(Is(extra.error(), kErrTooManyTabs));
  ASSERT_TRUE(r.b.Close("t1", r.b.Tabs("t1")[0].id));
  EXPECT_TRUE(r.b.Open(ctx, "z", "about:blank"));  // the 24th again

  // An empty thread finds nothing, even a tab with that id.
  const std::string id = r.b.Tabs("a")[0].id;
  EXPECT_TRUE(Is(r.b.GetTab("", id).error(), kErrNoTab));
  EXPECT_TRUE(Is(r.b.Close("", id).error(), kErrNoTab));
  EXPECT_TRUE(Is(r.b.Release("", id).error(), kErrNoTab));
  EXPECT_TRUE(Is(r.b.consoleOf("", id).error(), kErrNoTab));
  EXPECT_TRUE(Is(r.b.Act(ctx, "", id, [](const Context&) { return OkStatus(); }).error(), kErrNoTab));
  // A real id asked for under another thread's name gets the same answer as an unknown id.
  EXPECT_TRUE(Is(r.b.GetTab("b", id).error(), kErrNoTab));
  EXPECT_TRUE(r.b.Tabs("nobody").empty());
}

TEST(Browser, FailedWindowOpenLeavesNoTab) {
  Rig r;
  r.shell->Answer("open",
                  [](const Context&, const std::string&) -> Result<RawJson> { return Fail(kErrNoWindow); });
  auto got = r.b.Open(Context::Background(), "a", "localhost:3000");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrNoWindow));
  EXPECT_TRUE(r.b.Tabs("a").empty());
  // The failed open is followed by a close of the same id, so a window that had already made the
  // tab does not keep one the registry has dropped.
  EXPECT_EQ(r.shell->Calls(), (std::vector<std::string>{"open T1 http://localhost:3000", "close T1"}));
}

TEST(Browser, PersonBeforeAgents) {
  Rig r;
  Context bg = Context::Background();
  Tab t = *r.b.Open(bg, "a", "about:blank");
  auto [watch, stop] = r.b.WatchThread("a");
  ASSERT_EQ((*watch->Pop(bg))[0].control, "");

  // A running action is cancelled when the person acts, and reports it even
  // though the action itself succeeded.
  Latch started;
  // The latch holds the person back until the action is running; acting earlier would have Act
  // refused at the start and no cancellation tested.
  std::thread person([&] {
    ASSERT_TRUE(started.Wait(bg));
    r.b.PersonActed(t.id);
  });
  Status st = r.b.Act(bg, "a", t.id, [&](const Context& ctx) {
    started.Close();
    // Returns only once the action's context ends, so the test gets past this line only if
    // PersonActed cancels it.
    ctx.Wait();
    return OkStatus();
  });
  person.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrPersonTook));
  EXPECT_EQ(r.b.GetTab("a", t.id)->control, "person");
  EXPECT_EQ((*watch->Pop(bg))[0].control, "person");  // only the newest list waited

  // Refused while the person has it; reads and PersonActed again change
  // nothing.
  EXPECT_TRUE(Is(r.b.Act(bg, "a", t.id, [](const Context&) { return OkStatus(); }).error(), kErrPersonTook));
  EXPECT_TRUE(Is(r.b.CloseByAgent("a", t.id).error(), kErrPersonTook));
  r.b.PersonActed(t.id);
  EXPECT_TRUE(r.b.GetTab("a", t.id));

  // Release: a fresh lease; the next action makes it the agent's.
  ASSERT_TRUE(r.b.Release("a", t.id));
  EXPECT_EQ(r.b.GetTab("a", t.id)->control, "");
  // The action returns its context's own error, so success shows that the lease is a fresh one and
  // not the one PersonActed ended.
  ASSERT_TRUE(r.b.Act(bg, "a", t.id, [](const Context& ctx) { return ctx.Err(); }));
  EXPECT_EQ(r.b.GetTab("a", t.id)->control, "agent");
  ASSERT_TRUE(r.b.Release("a", t.id));  // not the person's: nothing changes
  EXPECT_EQ(r.b.GetTab("a", t.id)->control, "agent");

  // AgentGone hands agent tabs to nobody and tells watchers even when
  // nothing changed.
  (void)watch->TryPop();
  // The queue was emptied just before, so the list popped next comes from this call.
  r.b.AgentGone("a");
  EXPECT_EQ((*watch->Pop(bg))[0].control, "");
  r.b.AgentGone("a");
  // TryPop does not wait: the list must already be queued when AgentGone returns.
  EXPECT_TRUE(watch->TryPop().has_value());
  stop();
  stop();
  EXPECT_FALSE(watch->Pop(bg));  // closed
}

TEST(Browser, OneActionAtATimeAndRemoval) {
  Rig r;
  Context bg = Context::Background();
  Tab t = *r.b.Open(bg, "a", "about:blank");
  Latch holding, release_first;
  // This action waits on bg and ignores its own context, so it keeps the turn even after the tab
  // is closed. The waiter below can then end only through the removal, not by getting its turn.
  std::thread first([&] {
    (void)r.b.Act(bg, "a", t.id, [&](const Context&) {
      holding.Close();
      (void)release_first.Wait(bg);
      return OkStatus();
    });
  });
  ASSERT_TRUE(holding.Wait(bg));
  // A second action waits for the turn; its own deadline ends it.
  {
    ScopedContext short_ctx(WithTimeout(bg, milliseconds(50)));
    Status st = r.b.Act(short_ctx, "a", t.id, [](const Context&) { return OkStatus(); });
    EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  }
  // One waiting when the tab is closed gives up with kErrNoTab.
  std::atomic<bool> ran{false};
  // No latch says when this thread reaches Act, and none is needed: whether the tab goes before or
  // during its wait, the answer is kErrNoTab.
  std::thread waiter([&] {
    Status st = r.b.Act(bg, "a", t.id, [&](const Context&) {
      ran = true;
      return OkStatus();
    });
    EXPECT_TRUE(Is(st.error(), kErrNoTab));
  });
  ASSERT_TRUE(r.b.Close("a", t.id));
  // Joined before release_first is closed, so the waiter has to give up while the first action
  // still holds the turn.
  waiter.join();
  release_first.Close();
  first.join();
  EXPECT_FALSE(ran);
}

TEST(Browser, ChangedConsoleAndReattach) {
  Rig r;
  Context bg = Context::Background();
  Tab t = *r.b.Open(bg, "a", "localhost:3000");
  // Reports a good address first, then an error page, so that Reattach below has to choose between
  // the two.
  r.b.Changed(t.id, State{.url = "http://localhost:3000/next", .title = "Next", .can_back = true});
  r.b.Changed(
      t.id,
      State{.url = "chrome-error://chromewebdata/", .title = "Error", .error = "net::ERR", .can_back = true});
  Tab now = *r.b.GetTab("a", t.id);
  EXPECT_EQ(now.url, "chrome-error://chromewebdata/");
  EXPECT_FALSE(now.loading);
  r.b.PersonActed(t.id);

  // 999 bytes plus the two of é make 1001, one over kConsoleText. A cut at 1000 would halve é, so
  // the whole character goes and an ellipsis marks the cut; the next text, of exactly 1000 bytes,
  // stays whole.
  std::string long_text(999, 'x');
  long_text += "é";  // split at byte 1000
  r.b.Logged(t.id, "log", long_text);
  EXPECT_EQ((*r.b.consoleOf("a", t.id))[0], "log: " + std::string(999, 'x') + "\u2026");
  r.b.Logged(t.id, "log", std::string(1000, 'y'));
  EXPECT_EQ((*r.b.consoleOf("a", t.id))[1], "log: " + std::string(1000, 'y'));
  // With the two lines above this makes 102, so the oldest two fall out and "warning: 0" comes
  // first.
  for (int i = 0; i < 100; ++i) r.b.Logged(t.id, "warning", std::to_string(i));
  auto lines = *r.b.consoleOf("a", t.id);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "warning: 0");

  r.shell->Forget();
  r.shell->Answer("open",
                  [](const Context&, const std::string&) -> Result<RawJson> { return Fail(Error("gone")); });
  r.b.Reattach(bg);
  // The last good address is opened, not the error page's. Unlike a failed Open, no close follows:
  // the tab stays and the failure is only logged.
  EXPECT_EQ(r.shell->Calls(), (std::vector<std::string>{"open T1 http://localhost:3000/next"}));
  now = *r.b.GetTab("a", t.id);
  EXPECT_EQ(now.url, "http://localhost:3000/next");
  // The tab starts over as loading, with no error and no history to go back to, while its title
  // and the person's control carry over.
  EXPECT_TRUE(now.loading);
  EXPECT_EQ(now.error, "");
  EXPECT_FALSE(now.can_back);
  EXPECT_EQ(now.title, "Error");
  EXPECT_EQ(now.control, "person");
  EXPECT_TRUE(r.log->Has("browser: a tab did not open again"));
}

TEST(Browser, PopupAndCloseThread) {
  Rig r;
  Context bg = Context::Background();
  Tab t = *r.b.Open(bg, "a", "about:blank");
  EXPECT_TRUE(Is(r.b.Popup(bg, "nope", "example.com").error(), kErrNoTab));
  ASSERT_TRUE(r.b.Popup(bg, t.id, "example.com"));
  auto tabs = r.b.Tabs("a");
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[1].url, "https://example.com");
  // Pins the field order and that an empty error is left out, while other empty strings are
  // written.
  EXPECT_EQ(EncodeJson(tabs[1]),
            R"({"id":"T2","thread":"a","url":"https://example.com","title":"","loading":true,"control":"",)"
            R"("can_back":false,"can_forward":false})");
  r.b.CloseThread("a");
  EXPECT_TRUE(r.b.Tabs("a").empty());
}

}  // namespace
}  // namespace varnel::desktop::browser
