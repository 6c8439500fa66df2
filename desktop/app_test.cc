/*
 * Drives a real App and a real shell link from outside, with recording fakes in place of the core,
 * the browser, the devices and the screen. A rig wires these together on a fake clock; a test then
 * attaches a fake shell, sends it messages or moves the clock, and compares the answers and the
 * shared event list with what it expects. The link, the wait loop and the app's workers run apart
 * from the test's thread, so a test first waits for a state or an armed timer before it advances
 * time. The update tests add a fake hub and a loopback file server.
 */
#include "desktop/app.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/app_updates.h"
#include "desktop/internal/update/rig_test.h"
#include "internal/base/random.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeShell;
using testing::ShellMessage;
using testing::WaitUntil;

// What the parts saw, in order.
struct Events {
  // The fakes call this from whichever thread the app uses, the test thread included, so the lock
  // also fixes one overall order of events.
  void add(std::string e) {
    std::lock_guard lock(mu);
    list.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can search or compare it while the app keeps
  // adding events.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
  std::mutex mu;
  std::vector<std::string> list;
};

// Turns the calls the tests care about into short event texts; the rest answer with fixed values.
// The origin is a constant because the welcome test compares the whole welcome text, which
// contains it.
struct FakeCore : Core {
  explicit FakeCore(Events& e) : events(e) {}
  Status Start() override { return OkStatus(); }
  // The event goes in before the hook runs, so the hook sees the app exactly at the point where
  // the shutdown has reached the core.
  void Stop() override {
    events.add("core stop");
    if (on_stop) on_stop();
  }
  bool Busy() override { return busy.load(); }
  void Leaving(std::string_view reason) override { events.add("leaving " + std::string(reason)); }
  void Open(std::string_view path) override { events.add("open " + std::string(path)); }
  std::string Origin() override { return "http://127.0.0.1:1"; }
  std::string WindowSecret() override { return "s"; }
  void UseUpdates(Updater*) override {}
  void Pause() override { events.add("pause"); }
  void Resume() override { events.add("resume"); }
  Status SetNotifications(bool on) override { return set("notifications", on); }
  Status SetKeepAwake(bool on) override { return set("keep_awake", on); }
  Status SetPorts(bool on) override { return set("ports", on); }
  void Focused() override { events.add("focused"); }
  // Shared by the three switches. The event is recorded even when the switch is then refused, so a
  // refused switch still shows that the core was asked.
  Status set(const std::string& what, bool on) {
    events.add(what + (on ? " on" : " off"));
    if (refuse_switches) return Failf("settings: the disk is full");
    return OkStatus();
  }
  Events& events;
  // Atomic because tests flip it while the wait loop may be reading it on its own thread.
  std::atomic<bool> busy{false};
  bool refuse_switches = false;
  std::function<void()> on_stop;
};

// Records what the app asks of the browser. With `block` set, a reattach lasts until its context
// ends, which lets a test measure how much time the app grants it.
struct FakeBrowser : Browser {
  explicit FakeBrowser(Events& e) : events(e) {}
  Status StartMCP() override { return OkStatus(); }
  void CloseMCP() override { events.add("browser mcp close"); }
  // Two events frame a blocked reattach: the first proves it began, the second that its context
  // ran out. Unblocked, it leaves just the first.
  void Reattach(const Context& ctx) override {
    events.add("browser reattach");
    if (!block) return;
    ctx.Wait();
    events.add("browser reattach ended");
  }
  McpGrant Grant(const std::string&) override { return {}; }
  void CloseThread(const std::string& id) override { events.add("browser close " + id); }
  Status Stream(const Context&, const std::string&, const std::string&, net::WebSocket&) override {
    return OkStatus();
  }
  Status TabNews(const std::string& kind, const RawJson&) override {
    events.add("browser " + kind);
    return OkStatus();
  }
  Events& events;
  bool block = false;  // waits until the re-attach's own time is up
};

// Records calls like the other fakes. Its End knows one device, "in-use", and fails for any other
// name, so both outcomes can be provoked from a shell message.
struct FakeDevices : Devices {
  explicit FakeDevices(Events& e) : events(e) {}
  void SetEndedFile(const std::string&) override {}
  Status StartMCP() override { return OkStatus(); }
  void CloseMCP() override { events.add("devices mcp close"); }
  void Close() override { events.add("devices close"); }
  void WatchInUse(const Context&) override {}
  void WatchHost(const Context&) override {}
  void ShowNotices() override { events.add("devices notices"); }
  bool HasPlatform() override { return false; }
  void SetOwner(const std::string&, const std::string&) override {}
  McpGrant GrantAs(const std::string&, const std::string&) override { return {}; }
  std::shared_ptr<runner::DeviceHost> Host(const std::string&) override { return nullptr; }
  // The holder stands in brackets so that an empty one is visible, as in "device end in-use [] at
  // this computer". The event is added before the name is checked, so a failed end is recorded
  // too.
  Status End(const std::string& device, const std::string& holder, const std::string& words) override {
    events.add("device end " + device + " [" + holder + "] " + words);
    if (device != "in-use") return Failf("devices: nobody is using this device now");
    return OkStatus();
  }
  Events& events;
};

// Records the remote desktop calls. The viewer is bracketed, so a message without an id reads
// "screen end []" rather than ending in nothing.
struct FakeScreen : Screen {
  explicit FakeScreen(Events& e) : events(e) {}
  void Off() override { events.add("screen off"); }
  void Held() override { events.add("screen held"); }
  void TryRestore() override { events.add("screen restore"); }
  void Closing() override { events.add("screen closing"); }
  void End(const std::string& viewer) override { events.add("screen end [" + viewer + "]"); }
  void AccountShown() override {}
  void OpenToOthers(bool) override {}
  std::shared_ptr<runner::RemoteScreen> Server() override { return nullptr; }
  Events& events;
};

// One app with its fakes, profile folder and fake clock. Member order matters: the fakes hold a
// reference to `events` and the app a pointer to `clock`, so both are declared before `app` and
// destroyed after it. The waiting thread holds `this`, so a rig has to stay where it was built.
// `updates` and `keeper` stay null unless a test fills them in.
struct Rig {
  explicit Rig(std::string marker = "") : dir(testing::MakeTempDir("app") + "/profile") {
    auto store = settings::Store::Open(dir);
    EXPECT_TRUE(store);
    profile::Profile p{
        .app_id = "org.quillbarrow.varnel", .dir = dir, .service = "Varnel", .title = "Varnel"};
    // Just the clock is replaced; the other timings keep their defaults of a 15 s tick, 600 s
    // idle, 70 s after an update and a 100 ms stop delay. The numbers in the tests below follow
    // from these, so a changed default changes them as well.
    app = std::make_unique<App>(p, *store, log, std::move(marker), AppTimings{.clock = &clock});
    // The link's options come from the app, so the app exists first. The link is not started until
    // the fakes are in place, because a shell that attaches is greeted with the core's origin at
    // once.
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    auto c = std::make_unique<FakeCore>(events);
    // The raw pointer is taken before ownership moves to the app. It stays valid as long as the
    // app keeps its core, and lets tests set the fake's switches.
    core = c.get();
    app->core = std::move(c);
    auto b = std::make_unique<FakeBrowser>(events);
    browser = b.get();
    app->browser = std::move(b);
    app->devices = std::make_unique<FakeDevices>(events);
    app->screen = std::make_unique<FakeScreen>(events);
    EXPECT_TRUE(app->link->Start());
  }
  // Stopping first makes the wait loop return; assigning an empty thread then joins the old one.
  // In the other order the join would hang on a loop that nobody ends. Both steps also work when
  // the wait was never started or has already returned.
  ~Rig() {
    app->Stop();
    waiter = {};
  }

  // Runs the wait loop on a thread of its own and returns once its first timer is armed. Without
  // that wait a test could advance the clock before the loop looked at it, and its tick count
  // would be off by one.
  void startWait() {
    waiter = std::jthread([this] {
      app->Wait();
      returned.store(true);
    });
    ASSERT_TRUE(clock.WaitForPending(1));  // the first tick is armed
  }
  // Moves the clock one tick on and waits until the loop has taken it:
  // either it armed the next tick or it returned.
  void tick() {
    // A fired timer is no longer pending, so a pending one after the advance means the loop went
    // round and armed the next tick. This counts on the tick being the one timer in play: another
    // pending timer would satisfy the check too early.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(seconds(15));
    ASSERT_TRUE(WaitUntil([&] { return returned.load() || clock.Pending() >= 1; }));
  }
  // Attaches a shell, using the link's own view of it as the condition for being attached. A
  // failure is reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the caller then gets null.
  std::unique_ptr<FakeShell> attach() {
    auto s = FakeShell::AttachWelcomed(dir, [&] { return app->link->Attached(); });
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  // Sends a message and waits for the answer with the same kind and id, so news the app sends in
  // between is not mistaken for it. On failure the test is marked failed and an empty message
  // comes back.
  ShellMessage ask(FakeShell& s, ShellMessage m) {
    EXPECT_TRUE(s.Send(m));
    auto answer = s.WaitFor(m.kind, m.id);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : ShellMessage{};
  }

  FakeClock clock;
  std::string dir;
  std::shared_ptr<Logger> log = Logger::Memory();
  Events events;
  FakeCore* core = nullptr;
  FakeBrowser* browser = nullptr;
  std::unique_ptr<App> app;
  std::atomic<bool> returned{false};
  std::jthread waiter;
};

// With 15 s ticks and 600 s of idle time, 39 ticks make 585 s and the app has to stay; the 40th
// reaches 600 s and it leaves.
TEST(AppWait, LeavesAtTheFortiethIdleTick) {
  Rig r;
  r.startWait();
  for (int i = 1; i < 40; ++i) r.tick();
  EXPECT_FALSE(r.returned.load());
  r.tick();
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
  EXPECT_TRUE(r.log->Has("desktop: no window and no session for a while; the core leaves"));
}

TEST(AppWait, ABusyTickOrAShellRestartsTheIdleClock) {
  Rig r;
  r.startWait();
  r.core->busy = true;
  // Fifty ticks are 750 s, well past the idle limit, so the app survives them just because each
  // one finds the core busy.
  for (int i = 0; i < 50; ++i) r.tick();
  r.core->busy = false;
  auto shell = r.attach();
  r.tick();  // seen with a shell: the idle clock starts again here
  shell->Close();
  // The link has to notice the closed connection before the clock moves on. Otherwise the next
  // tick could still see a shell, and the idle count would start one tick late.
  ASSERT_TRUE(WaitUntil([&] { return !r.app->link->Attached(); }));
  for (int i = 0; i < 39; ++i) r.tick();
  EXPECT_FALSE(r.returned.load());
  r.tick();
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
}

// The limit is 70 s but it is looked at once per tick: after four ticks 60 s have passed and the
// app stays, and the fifth, at 75 s, is the first one past the limit.
TEST(AppWait, AnUpdatedAppWhoseWindowNeverCameLeavesAfter75s) {
  Rig r(testing::MakeTempDir("marker") + "/marker");
  r.startWait();
  for (int i = 0; i < 4; ++i) r.tick();
  EXPECT_FALSE(r.returned.load());
  r.tick();
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
  EXPECT_TRUE(r.log->Has("desktop: the updated app's window never came; the core leaves"));
}

TEST(AppWait, AReadyWindowKeepsAnUpdatedAppAndWritesTheMarker) {
  std::string marker = testing::MakeTempDir("marker") + "/marker";
  Rig r(marker);
  r.startWait();
  auto shell = r.attach();
  r.ask(*shell, {.id = "h", .kind = "hello"});
  // Sent without an id and without waiting for an answer; the effect is awaited through WindowUp()
  // instead.
  ASSERT_TRUE(shell->Send({.kind = "ready"}));
  ASSERT_TRUE(WaitUntil([&] { return r.app->WindowUp(); }));
  // Read without waiting, so this also demands that the marker is written before WindowUp() turns
  // true.
  EXPECT_EQ(testing::ReadFile(marker), std::string(Version()));
  // These three calls may come after the window counts as up, so they are awaited. Each count has
  // to be exactly one: a second restore, notice or reattach for the same window would fail here.
  EXPECT_TRUE(WaitUntil([&] {
    auto e = r.events.get();
    return std::count(e.begin(), e.end(), "screen restore") == 1 &&
           std::count(e.begin(), e.end(), "devices notices") == 1 &&
           std::count(e.begin(), e.end(), "browser reattach") == 1;
  }));
  // Gone after "ready": the core keeps running.
  shell->Close();
  ASSERT_TRUE(WaitUntil([&] { return r.log->Has("the window's process went away"); }));
  // Six ticks are 90 s, past the 70 s given to an updated app's window. Once a window was ready
  // that limit no longer applies, even though the window is gone again.
  for (int i = 0; i < 6; ++i) r.tick();
  EXPECT_FALSE(r.returned.load());
  EXPECT_FALSE(r.app->WindowUp());
}

// The clock is never moved here: the detach itself ends the wait, not a tick. A shell that goes
// before "ready" means the updated window failed, in contrast to the test above, where it goes
// afterwards.
TEST(AppWait, AnUpdatedAppsShellGoneBeforeReadyEndsTheCore) {
  Rig r(testing::MakeTempDir("marker") + "/marker");
  r.startWait();
  auto shell = r.attach();
  shell->Close();
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
  EXPECT_TRUE(
      r.log->Has("desktop: the updated app's window ended before it showed a page; the core leaves too"));
  EXPECT_EQ(r.events.get().back(), "screen off");
}

TEST(AppWait, SigtermEndsItAndSighupDoesNot) {
  Rig r;
  r.startWait();
  // The signals go to the whole test process. Until Wait() has installed its handling, their
  // default action would kill the test run, so the test holds back until SIGTERM no longer has the
  // default.
  ASSERT_TRUE(WaitUntil([] {
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler != SIG_DFL;
  }));
  ASSERT_EQ(::kill(getpid(), SIGHUP), 0);
  // A full tick after SIGHUP shows that the loop is still going round, not merely that it has not
  // returned yet.
  r.tick();
  EXPECT_FALSE(r.returned.load());
  ASSERT_EQ(::kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
}

// A plain "stop" is obeyed even when sessions are busy; with `if_idle` a busy core refuses and the
// app stays as it was. The answer comes before the stop, which is why the stop waits on a timer.
TEST(AppShell, StopAnswersAndLeaves100msLater) {
  struct Case {
    const char* data;
    bool busy;
    std::string answer;
    bool stops;
  };
  const Case cases[] = {
      {"", false, "{\"stopped\":true}", true},
      {"", true, "{\"stopped\":true}", true},
      {"{\"if_idle\":true}", true, "{\"stopped\":false}", false},
      {"{\"if_idle\":true}", false, "{\"stopped\":true}", true},
  };
  for (const Case& c : cases) {
    Rig r;
    r.core->busy = c.busy;
    r.startWait();
    auto shell = r.attach();
    ShellMessage answer = r.ask(*shell, {.id = "s", .kind = "stop", .data = {c.data}});
    EXPECT_EQ(answer.data.text, c.answer) << c.data << c.busy;
    EXPECT_EQ(r.app->Leaving(), c.stops);
    if (c.stops) {
      // The stop timer has to be armed before the clock moves, or the 99 ms would not be counted
      // from its start. At 99 ms the app still waits; one more millisecond completes the 100 ms
      // delay.
      ASSERT_TRUE(r.clock.WaitForPending(2));  // the tick and a stop timer
      r.clock.Advance(milliseconds(99));
      EXPECT_FALSE(r.returned.load());
      r.clock.Advance(milliseconds(1));
      EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
    } else {
      r.tick();
      EXPECT_FALSE(r.returned.load());
      EXPECT_EQ(r.clock.Pending(), 1u);  // nothing left behind but the tick
    }
  }
}

// The wait loop is not running here: the link answers messages without it.
TEST(AppShell, HelloUnknownKindsAndBadData) {
  Rig r;
  auto shell = r.attach();
  ShellMessage hello =
      r.ask(*shell, {.id = "1",
                     .kind = "hello",
                     .data = {"{\"pid\":42,\"focused\":true,\"args\":[\"-x\"],"
                              "\"screens\":[{\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}]}"}});
  EXPECT_EQ(hello.error, "");
  // The settings hold no window yet, so the default 1280 by 820 frame is centred on the 1920 by
  // 1080 screen: x is (1920 - 1280) / 2 = 320 and y is (1080 - 820) / 2 = 130.
  EXPECT_EQ(hello.data.text, "{\"frame\":{\"x\":320,\"y\":130,\"width\":1280,\"height\":820}}");
  EXPECT_EQ(r.app->ShellProcess(), std::make_pair(std::vector<std::string>{"-x"}, int64_t{42}));
  EXPECT_TRUE(r.app->link->Focused());
  EXPECT_EQ(r.events.get().back(), "open /");

  EXPECT_EQ(r.ask(*shell, {.id = "2", .kind = "warp"}).error, "the core does not know that message");
  // An array where an object is expected is an error, not an empty request. The last check of the
  // test relies on this: a "stop" that cannot be read must not make the app leave.
  EXPECT_NE(r.ask(*shell, {.id = "3", .kind = "stop", .data = {"[1]"}}).error, "");
  EXPECT_NE(r.ask(*shell, {.id = "4", .kind = "hello", .data = {"{\"pid\":\"x\"}"}}).error, "");
  EXPECT_FALSE(r.app->Leaving());
}

// Every other kind the shell sends: what each asks of the parts, and its
// answer.
TEST(AppShell, TheOtherKindsReachTheirParts) {
  Rig r;
  auto shell = r.attach();
  // For a good message `event` is the one event it must cause. For a bad one `error` serves as a
  // mark: any non-empty answer error passes and its text is not compared. The "idle" device row
  // shows that a failed end is not reported back to the shell as an error.
  struct Case {
    std::string kind, data, event, error;
  } cases[] = {
      {"open", R"({"path":"/threads/1"})", "open /threads/1", ""},
      {"open", "", "open /", ""},
      {"pause", "", "pause", ""},
      {"resume", "", "resume", ""},
      {"ports", R"({"on":true})", "ports on", ""},
      {"ports", "", "ports off", ""},  // an empty `on` is false
      {"keep_awake", R"({"on":false})", "keep_awake off", ""},
      {"notifications", R"({"on":true})", "notifications on", ""},
      {"focused", R"({"on":true})", "focused", ""},
      {"screen_end", R"({"id":"v1"})", "screen end [v1]", ""},
      {"screen_end", "", "screen end []", ""},
      {"screen_off", "", "screen off", ""},
      {"device_end", R"({"device":"in-use"})", "device end in-use [] at this computer", ""},
      {"device_end", R"({"device":"idle"})", "device end idle [] at this computer", ""},
      {"browser_state", R"({"tab":"t1"})", "browser browser_state", ""},
      {"browser_log", R"({"tab":"t1"})", "browser browser_log", ""},
      {"ports", R"({"on":"yes"})", "", "bad"},
  };
  int id = 0;
  for (const Case& c : cases) {
    // The count taken before the message shows that a good one adds exactly one event and a bad
    // one none, whatever the earlier rows left in the list.
    const size_t before = r.events.get().size();
    ShellMessage answer = r.ask(*shell, {.id = std::to_string(++id), .kind = c.kind, .data = {c.data}});
    auto events = r.events.get();
    if (!c.error.empty()) {
      EXPECT_NE(answer.error, "") << c.kind;
      EXPECT_EQ(events.size(), before) << c.kind;
      continue;
    }
    EXPECT_EQ(answer.error, "") << c.kind;
    ASSERT_EQ(events.size(), before + 1) << c.kind << " " << c.data;
    EXPECT_EQ(events.back(), c.event);
  }
  EXPECT_TRUE(r.log->Has("desktop: a use of a device ended in the menu bar"));
  EXPECT_TRUE(r.log->Has("desktop: remote desktop switched off in the menu bar"));
  // "login" and "focused" reach the link itself.
  r.ask(*shell, {.id = "l", .kind = "login", .data = {R"({"on":true})"}});
  EXPECT_TRUE(r.app->link->OpensAtLogin());
  r.ask(*shell, {.id = "f", .kind = "focused", .data = {R"({"on":false})"}});
  EXPECT_FALSE(r.app->link->Focused());

  // A switch the settings refuse answers with their error.
  r.core->refuse_switches = true;
  EXPECT_EQ(r.ask(*shell, {.id = "p", .kind = "ports", .data = {R"({"on":true})"}}).error,
            "settings: the disk is full");

  // The frame is kept only when real and changed.
  r.ask(*shell, {.id = "w1", .kind = "frame", .data = {R"({"x":1,"y":2,"width":0,"height":5})"}});
  EXPECT_FALSE(r.app->settings->Get().window);
  r.ask(*shell, {.id = "w2", .kind = "frame", .data = {R"({"x":1,"y":2,"width":800,"height":600})"}});
  EXPECT_EQ(r.app->settings->Get().window, (frame::Rect{1, 2, 800, 600}));
}

// The tabs open again once per hello, apart from the handler and with
// 10 s of their own, so a slow shell does not hold up its next message.
TEST(AppShell, ReadyReopensTabsOncePerHelloInAWorker) {
  Rig r;
  r.browser->block = true;
  auto shell = r.attach();
  r.ask(*shell, {.id = "h", .kind = "hello"});
  r.ask(*shell, {.id = "r1", .kind = "ready"});
  // This answer arrives while the first reattach is still blocked, since the clock has not moved.
  // If the reattach ran in the handler, the call would get no answer.
  r.ask(*shell, {.id = "r2", .kind = "ready"});  // answered while the tabs still open
  // No wait loop runs in this test, so the one pending timer is the reattach's own limit.
  ASSERT_TRUE(r.clock.WaitForPending(1));
  auto count = [&](const std::string& e) {
    auto list = r.events.get();
    return std::count(list.begin(), list.end(), e);
  };
  // The worker arms its 10 s before it starts the reattach.
  ASSERT_TRUE(WaitUntil([&] { return count("browser reattach") == 1; }));
  r.clock.Advance(seconds(10) - milliseconds(1));
  EXPECT_EQ(count("browser reattach ended"), 0);
  r.clock.Advance(milliseconds(1));
  EXPECT_TRUE(WaitUntil([&] { return count("browser reattach ended") == 1; }));
  // The second "ready" belonged to the same hello, so it must not have started another reattach.
  EXPECT_EQ(count("browser reattach"), 1);
}

// Attaches by hand, not through the rig, because the welcome itself is to be read as the first
// message. Title and app id in it come from the rig's profile, the origin from the fake core.
TEST(AppShell, WelcomeAndReplacement) {
  Rig r;
  auto s = FakeShell::Attach(r.dir);
  ASSERT_TRUE(s);
  auto w = (*s)->Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(
      w->data.text,
      "{\"version\":\"dev\",\"shell\":{\"title\":\"Varnel\",\"app_id\":\"org.quillbarrow.varnel\","
      "\"dev\":true,\"about\":\"Development build\\nVarnel: your team's work, and your agents on this computer\",\"appearance\":\"\",\"origin\":\"http://127.0.0.1:1\","
      "\"limits\":{\"min_width\":640,\"min_height\":480,\"width\":1280,\"height\":820}}}");
  ASSERT_TRUE(WaitUntil([&] { return r.app->link->Attached(); }));
  r.ask(**s, {.id = "s", .kind = "stop"});
  // The stop timer is pending on a clock that nobody advances, so the app stays in the leaving
  // state until the next shell attaches.
  EXPECT_TRUE(r.app->Leaving());
  auto second = r.attach();  // a new shell clears leaving and switches remote desktop off
  EXPECT_TRUE(WaitUntil([&] { return !r.app->Leaving(); }));
  EXPECT_EQ(r.events.get().back(), "screen off");
}

TEST(AppShutdown, QuitForAnUpdateTellsTheShellThenStops) {
  Rig r;
  r.startWait();
  auto shell = r.attach();
  // On a thread of its own because the pause runs on the fake clock, which this thread has to
  // advance. Declared last, it is joined before the shell and the rig go away.
  std::jthread quitter([&] { r.app->QuitForUpdate(milliseconds(300)); });
  ASSERT_TRUE(WaitUntil([&] { return r.app->Leaving(); }));
  ASSERT_TRUE(r.clock.WaitForPending(2));  // the tick and the pause
  r.clock.Advance(milliseconds(300));
  auto quit = shell->WaitFor("quit");
  ASSERT_TRUE(quit);
  // The encoded message has to be the bare kind, with no id or data beside it.
  EXPECT_EQ(EncodeJson(*quit), "{\"kind\":\"quit\"}");
  EXPECT_TRUE(WaitUntil([&] { return r.returned.load(); }));
}

TEST(AppShutdown, RunsInItsOrder) {
  Rig r;
  auto shell = r.attach();
  bool file_gone = false, still_attached = false;
  // Samples the state in the middle of the shutdown: when the core stops, core.json is already
  // gone so that no new shell finds the app, yet the present shell is still connected because the
  // link closes last.
  r.core->on_stop = [&] {
    file_gone = !std::filesystem::exists(r.dir + "/core.json");
    still_attached = r.app->link->Attached();
  };
  r.app->Shutdown();
  EXPECT_TRUE(r.app->Leaving());
  EXPECT_TRUE(file_gone);
  EXPECT_TRUE(still_attached);
  // The whole list is compared, so it fixes the order and also demands that the attach before the
  // shutdown added no event of its own.
  EXPECT_EQ(r.events.get(), (std::vector<std::string>{"screen closing", "core stop", "browser mcp close",
                                                      "devices mcp close", "devices close"}));
  EXPECT_TRUE(shell->WaitClosed());
  // The shell's end after leaving holds remote desktop, it does not detach.
  EXPECT_FALSE(r.log->Has("the window's process went away"));
  // The link tells of an attach only after it is seen: one still under way
  // when the shutdown began, told now, does not undo it.
  r.app->OnAttach();
  EXPECT_TRUE(r.app->Leaving());
}

// An install label needs both a "ready" state and the ability to install; an "available" release
// is offered as a download instead. The build part of the version is cut from the label:
// "0.2636.0+abc" reads "0.2636.0".
TEST(UpdateItem, LabelsOnlyWhatThePersonCanDo) {
  const Release r{.version = "0.2636.0+abc", .url = "https://example.test/v.zip"};
  struct Case {
    UpdateInfo info;
    std::string label;
    bool shown;
  } cases[] = {
      {{.state = "ready", .can_install = true}, "", false},  // no release
      {{.state = "ready", .latest = r, .can_install = true}, "Restart to Update to Varnel 0.2636.0", true},
      {{.state = "ready", .latest = r, .can_install = false}, "", false},
      {{.state = "available", .latest = r}, "Download Varnel 0.2636.0\u2026", true},
      {{.state = "installing", .latest = r, .can_install = true}, "", false},
      {{.state = "failed", .latest = r, .can_install = true}, "", false},
  };
  for (const auto& c : cases) {
    auto [label, shown] = UpdateItem(c.info);
    EXPECT_EQ(label, c.label) << c.info.state;
    EXPECT_EQ(shown, c.shown) << c.info.state;
  }
  // Every "--hidden" is dropped, wherever it stands, and the rest keep their order.
  EXPECT_EQ(RelaunchArgs({"--hidden", "-a", "--hidden", "b", "--hidden"}),
            (std::vector<std::string>{"-a", "b"}));
  EXPECT_TRUE(RelaunchArgs({}).empty());
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(WindowsInstallDir(), "");
  EXPECT_EQ(WindowsUpdateLog(), "");
}

// The app's updater against the fake hub's release route, with the new
// app served from a loopback server, for a bundle in a temporary folder.
struct UpdateRig {
  // Builds an installed app bundle and a signed zip of the new one, and lets the hub announce it
  // with its address and SHA-256. The running version, 0.2635.0, is older than the announced
  // 0.2636.0, so a check finds an update. With `in_bundle` false the core's path lies outside the
  // bundle, and the release can then be offered but not installed.
  explicit UpdateRig(bool in_bundle = true) {
    const std::string apps = testing::MakeTempDir("apps");
    bundle = update::rig::MakeApp(apps, "Varnel.app", "org.quillbarrow.varnel", "#!/bin/sh\n");
    const std::string zip =
        testing::ReadFile(update::rig::SignedAppZip(apps + "/..", "org.quillbarrow.varnel", "#!/bin/sh\n"));
    const std::string url = files.Put("v.zip", zip);
    hub->SetWeb("GET", "/api/v1/releases/latest",
                {.body = R"({"version":"0.2636.0+abc","platform":"darwin-arm64","url":")" + url +
                         R"(","sha256":")" + Sha256Hex(zip) + R"("})"});
    EXPECT_TRUE(r.app->settings->Update([&](settings::Settings& s) { s.hub_url = hub->URL(); }));
    auto u = std::make_unique<AppUpdater>(
        *r.app, "0.2635.0+4d2e8a071",
        AppUpdaterParts{
            .tools = update::rig::Tools(),
            .exe = in_bundle ? bundle + "/Contents/Resources/varnel-core" : apps + "/varnel-core"});
    updater = u.get();
    r.app->updates = std::move(u);
    // Attached last: the rig has already started the link, and a shell's messages may need the
    // updater as soon as it is connected.
    shell = r.attach();
  }
  // The "update" messages until one in `state` arrived.
  std::vector<UpdateNews> until(const std::string& state) {
    std::vector<UpdateNews> got;
    for (;;) {
      auto m = shell->WaitFor("update");
      EXPECT_TRUE(m) << m.error().message();
      if (!m) return got;
      auto news = DecodeJson<UpdateNews>(m->data.text);
      EXPECT_TRUE(news);
      got.push_back(*news);
      if (news->info.state == state) return got;
    }
  }
  Rig r;
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  update::rig::ReleaseServer files;
  std::string bundle;
  AppUpdater* updater = nullptr;
  std::unique_ptr<FakeShell> shell;
};

TEST(AppUpdates, AMenuCheckIsAnsweredUntilItsOutcome) {
  UpdateRig u;
  ASSERT_TRUE(u.shell->Send({.id = "c", .kind = "check_updates"}));
  std::vector<UpdateNews> got = u.until("ready");
  std::vector<std::string> states;
  for (const auto& n : got) {
    states.push_back(n.info.state);
    EXPECT_TRUE(n.asked) << n.info.state;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(got.back().label, "Restart to Update to Varnel 0.2636.0");
  EXPECT_TRUE(got.back().shown);
  // The next message no longer says the person asked.
  ASSERT_TRUE(u.shell->Send({.id = "h", .kind = "hello"}));
  std::vector<UpdateNews> next = u.until("ready");
  EXPECT_FALSE(next.back().asked);
  auto e = u.r.events.get();
  // Open with an empty path, which differs from the "open /" that a hello causes.
  EXPECT_NE(std::find(e.begin(), e.end(), "open "), e.end());
  // The release question went to the hub without a token.
  auto calls = u.hub->WebCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().target, "/api/v1/releases/latest?platform=darwin-arm64");
  for (const auto& [k, v] : calls.back().headers) EXPECT_NE(k, "Authorization");
}

TEST(AppUpdates, AClickWhileSessionsWorkShowsTheWindow) {
  UpdateRig u;
  ASSERT_EQ(u.updater->Check(Context::Background()).state, "ready");
  (void)u.until("ready");
  // The news of the check was read up to "ready" first, so the next "ready" message can be taken
  // as the answer to the click. The core turns busy only now, and the click then has to report
  // this and leave the update uninstalled.
  u.r.core->busy = true;
  ASSERT_TRUE(u.shell->Send({.id = "k", .kind = "update_clicked"}));
  std::vector<UpdateNews> got = u.until("ready");
  EXPECT_TRUE(got.back().asked);
  EXPECT_TRUE(got.back().info.busy);
  EXPECT_EQ(u.updater->Info().state, "ready");
}

TEST(AppUpdates, AClickOnAnAvailableReleaseOpensItsAddress) {
  // With the core outside a bundle the same release ends up "available", and a click hands its
  // address to the shell.
  UpdateRig u(false);
  ASSERT_EQ(u.updater->Check(Context::Background()).state, "available");
  ASSERT_TRUE(u.shell->Send({.id = "k", .kind = "update_clicked"}));
  auto m = u.shell->WaitFor("open_url");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data.text, R"({"url":")" + u.files.URL() + R"(/files/v.zip"})");
}

TEST(AppUpdates, AnInstallHandsOverAndQuits) {
  UpdateRig u;
  u.r.ask(*u.shell,
          {.id = "h", .kind = "hello", .data = RawJson{R"({"args":["--hidden","-x"],"pid":4242})"}});
  ASSERT_EQ(u.updater->Check(Context::Background()).state, "ready");
  ASSERT_TRUE(u.updater->Install(true));
  // "quit" follows 300 ms after the hub link was told.
  ASSERT_TRUE(u.r.clock.WaitForPending(1));
  EXPECT_TRUE(u.r.app->Leaving());
  u.r.clock.Advance(milliseconds(300));
  auto quit = u.shell->WaitFor("quit");
  ASSERT_TRUE(quit) << quit.error().message();
  auto e = u.r.events.get();
  EXPECT_NE(std::find(e.begin(), e.end(), "leaving update"), e.end());
  EXPECT_TRUE(u.r.app->Leaving());
  // The old bundle's stand-in helper does not read the handoff.
  auto h = DecodeJson<update::Handoff>(testing::ReadFile(u.r.dir + "/updates/handoff.json"));
  ASSERT_TRUE(h);
  // The arguments are those of the shell's hello without "--hidden", and the process to wait for
  // is the shell's pid from the same hello.
  EXPECT_EQ(h->args, (std::vector<std::string>{"-x"}));
  EXPECT_EQ(h->wait_pids, (std::vector<int64_t>{4242}));
  EXPECT_EQ(h->app, u.bundle);
  EXPECT_EQ(h->helper, "Contents/Resources/varnel-core");
  EXPECT_EQ(h->log_path, u.r.dir + "/varnel.log");
}

}  // namespace
}  // namespace varnel::desktop
