/*
 * Runs the hooks against a real App in a temporary profile, with fakes around it whose effects can
 * be counted. HookRig builds the App, its shell link and a keeper, and then makes the hooks. A
 * FakeShell on the link shows which messages the hooks send, while GrantBrowser and GrantDevices
 * write to one event list so that the order of calls can be checked. The last test sets those two
 * on the App after the hooks were made, which works because the hooks look them up when called.
 */
#include "desktop/hooks.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "internal/runner/runner.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::WaitUntil;

// The keeper's start function adds one to `holds` and the stop function it returns takes one away,
// so the counter is the number of holds open now. The profile's name is empty by default, which
// decides where open_browser sends an address.
struct HookRig {
  explicit HookRig(std::string name = "") : dir(testing::MakeTempDir("hooks") + "/profile") {
    profile::Profile p{.name = name, .dir = dir, .title = "Varnel"};
    app = std::make_unique<App>(p, *settings::Store::Open(dir), Logger::Memory(), "");
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    EXPECT_TRUE(app->link->Start());
    app->keeper = std::make_unique<awake::Keeper>(
        [this]() -> Result<awake::StopFunc> {
          holds.fetch_add(1);
          return awake::StopFunc([this] { holds.fetch_sub(1); });
        },
        awake::kGrace, app->log);
    hooks = MakeHooks(*app);
  }
  std::string dir;
  // Declared before `app` and so destroyed after it: a stop function that runs while the App goes
  // away still finds the counter.
  std::atomic<int> holds{0};
  std::unique_ptr<App> app;
  CoreHooks hooks;
};

TEST(Hooks, AwakeFollowsTheSettingReadAfresh) {
  HookRig r;
  r.hooks.awake(true);
  // The hold is taken before the hook returns, so no wait is needed.
  EXPECT_EQ(r.holds.load(), 1);
  ASSERT_TRUE(r.app->settings->Update([](settings::Settings& s) { s.awake_off = true; }));
  r.hooks.awake(true);  // awake_off: the hold ends at once
  EXPECT_EQ(r.holds.load(), 0);
}

TEST(Hooks, RunReportsTheProgramsOwnWords) {
  EXPECT_TRUE(RunCommand({"true"}));
  // `false` prints nothing, so its status stands in for the message.
  EXPECT_EQ(RunCommand({"false"}).error().message(), "exit status 1");
  // The program's words replace the status: the blanks around them are trimmed and the 2 is not
  // mentioned.
  EXPECT_EQ(RunCommand({"sh", "-c", "echo '  it broke  '; exit 2"}).error().message(), "it broke");
  EXPECT_FALSE(RunCommand({"/no/such/program"}));
  EXPECT_FALSE(RunCommand({}));
}

TEST(Hooks, DevCommandsAndTheBrowser) {
  HookRig released;
  // Set although this profile has no name, to show that the variable is then ignored: with no
  // window attached the call fails instead of writing the file.
  setenv("VARNEL_DESKTOP_DEV_BROWSER", (released.dir + "/opened").c_str(), 1);
  EXPECT_TRUE(Is(released.hooks.open_browser("https://x.test/").error(), shelllink::kErrNoWindow));
  auto shell =
      testing::FakeShell::AttachWelcomed(released.dir, [&] { return released.app->link->Attached(); });
  ASSERT_TRUE(shell);
  // "quit" is not a menu command and must be dropped. Had it been sent, the first Next() below
  // would return it instead of "palette".
  released.hooks.dev_command("quit");
  released.hooks.dev_command("palette");
  ASSERT_TRUE(released.hooks.open_browser("https://x.test/"));
  auto m = (*shell)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(EncodeJson(*m), "{\"kind\":\"command\",\"data\":{\"command\":\"palette\"}}");
  m = (*shell)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(EncodeJson(*m), "{\"kind\":\"open_url\",\"data\":{\"url\":\"https://x.test/\"}}");

  // A named profile writes the address to the file instead.
  HookRig named("beta");
  std::string file = named.dir + "/opened";
  setenv("VARNEL_DESKTOP_DEV_BROWSER", file.c_str(), 1);
  // No shell is attached to this rig, so the call can succeed only by way of the file.
  ASSERT_TRUE(named.hooks.open_browser("https://y.test/"));
  EXPECT_EQ(testing::ReadFile(file), "https://y.test/");
  unsetenv("VARNEL_DESKTOP_DEV_BROWSER");

  // dev_capture waits for the shell's reply, so the shell's side is played on a second thread. The
  // reply repeats the request's id, and its error text comes back as the hook's error.
  std::jthread answer([&] {
    auto cap = (*shell)->WaitFor("capture");
    ASSERT_TRUE(cap);
    EXPECT_EQ(cap->data.text, "{\"path\":\"/tmp/shot.png\"}");
    ASSERT_TRUE((*shell)->Send({.id = cap->id, .kind = "capture", .error = "no window"}));
  });
  EXPECT_EQ(released.hooks.dev_capture(Context::Background(), "/tmp/shot.png").error().message(),
            "no window");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// A browser and devices that record what the runner start-up hook asks.
struct GrantBrowser : Browser {
  Status StartMCP() override { return OkStatus(); }
  void CloseMCP() override {}
  void Reattach(const Context&) override {}
  // The entry carries the thread id, so the test can tell whom the grant was made for, and the
  // release notes its own call.
  McpGrant Grant(const std::string& thread_id) override {
    return {.entry = {"{\"url\":\"browser-" + thread_id + "\"}"},
            .release = [this] { events.push_back("browser released"); }};
  }
  void CloseThread(const std::string& id) override { events.push_back("tabs of " + id + " closed"); }
  Status Stream(const Context&, const std::string&, const std::string&, net::WebSocket&) override {
    return OkStatus();
  }
  Status TabNews(const std::string&, const RawJson&) override { return OkStatus(); }
  // The test's own list, shared with GrantDevices, which puts the calls to both fakes in one
  // order.
  std::vector<std::string>& events;
  explicit GrantBrowser(std::vector<std::string>& e) : events(e) {}
};

// `platform` is the answer of HasPlatform() and so decides whether the hook uses the devices at
// all. GrantAs() puts the person into the entry, which makes the name used for an empty person
// visible.
struct GrantDevices : Devices {
  GrantDevices(std::vector<std::string>& e, bool with_platform) : events(e), platform(with_platform) {}
  void SetEndedFile(const std::string&) override {}
  Status StartMCP() override { return OkStatus(); }
  void CloseMCP() override {}
  void Close() override {}
  void WatchInUse(const Context&) override {}
  void WatchHost(const Context&) override {}
  void ShowNotices() override {}
  bool HasPlatform() override { return platform; }
  void SetOwner(const std::string& user, const std::string&) override { events.push_back("owner " + user); }
  McpGrant GrantAs(const std::string& thread_id, const std::string& person) override {
    return {.entry = {"{\"url\":\"devices-" + thread_id + "-" + person + "\"}"},
            .release = [this] { events.push_back("devices released"); }};
  }
  // With no host, "device" stays out of LiveKinds even when there is a platform.
  std::shared_ptr<runner::DeviceHost> Host(const std::string&) override { return nullptr; }
  Status End(const std::string&, const std::string&, const std::string&) override { return OkStatus(); }
  std::vector<std::string>& events;
  const bool platform;
};

TEST(Hooks, TheRunnerStartUpHookAddsTheDesktopsParts) {
  for (bool platform : {false, true}) {
    HookRig r;
    std::vector<std::string> events;
    r.app->browser = std::make_unique<GrantBrowser>(events);
    r.app->devices = std::make_unique<GrantDevices>(events, platform);
    runner::Options o;
    o.HubURL = "https://hub.example.com";
    o.UserID = "user-1";
    // Set before the hook runs, as the core does it, so that the hook has a handler to wrap.
    o.OnStop = [&](const std::string& id) { events.push_back("core stop " + id); };
    r.hooks.runner(o);

    ASSERT_TRUE(o.Logins);
    // Compared with the gate's own answer, so the test holds whether the gate is open or not.
    EXPECT_EQ(o.ReadLimits, o.Logins->open());
    EXPECT_EQ(o.NoLimits, !o.Logins->open());
    // The same in both rounds, because the fake devices never give a host.
    EXPECT_EQ(o.LiveKinds, std::vector<std::string>{"browser"});
    ASSERT_TRUE(o.PortsOff);
    EXPECT_FALSE(o.PortsOff());
    ASSERT_TRUE(r.app->settings->Update([](settings::Settings& s) { s.ports_off = true; }));
    EXPECT_TRUE(o.PortsOff());  // read afresh

    // A stopping thread's tabs close after the core's own handling.
    o.OnStop("t1");
    ASSERT_GE(events.size(), 2u);
    // Counted from the end, since with a platform the list already begins with "owner user-1".
    EXPECT_EQ(events[events.size() - 2], "core stop t1");
    EXPECT_EQ(events.back(), "tabs of t1 closed");

    // The empty person is the case under test: the devices' entry must name "unknown".
    runner::McpGrants g = o.ExtraMCP("t1", "");
    if (!platform) {
      EXPECT_EQ(g.servers.size(), 1u);
      EXPECT_EQ(g.servers["browser"].text, R"({"url":"browser-t1"})");
      // Without a platform the hook must not name an owner to the devices.
      EXPECT_EQ(std::count(events.begin(), events.end(), "owner user-1"), 0);
    } else {
      EXPECT_EQ(g.servers.size(), 2u);
      EXPECT_EQ(g.servers["devices"].text, R"({"url":"devices-t1-unknown"})");
      EXPECT_EQ(std::count(events.begin(), events.end(), "owner user-1"), 1);
    }
    // Emptied so that the comparison below sees the releases alone, the browser's before the
    // devices'.
    events.clear();
    g.release();
    const std::vector<std::string> released =
        platform ? std::vector<std::string>{"browser released", "devices released"}
                 : std::vector<std::string>{"browser released"};
    EXPECT_EQ(events, released);
  }
}

}  // namespace
}  // namespace varnel::desktop
