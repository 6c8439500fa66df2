// A remote-desktop viewer elsewhere, as the hub brings it: the runner on
// the fake hub's websocket serves the app's screen server through a live
// tunnel, and a viewer on Node's `ws` watches through the hub's relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/app.h"
#include "desktop/remote_desktop.h"
#include "internal/base/process.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeHub;
using testing::FakeShell;
using ::testing::HasSubstr;
using testing::WaitUntil;

// The viewer's printed lines.
class Viewer : public testing::LineChild {
 public:
  explicit Viewer(const std::string& url) {
    ProcessOptions o;
    o.argv = {"node", testing::SourceDir() + "/testing/peers/screen_viewer.js", url, "jpeg"};
    o.env = EnvWith(Environ(), {"NODE_PATH=" + testing::NodeModules()});
    Start(std::move(o));
  }
  // The first line that starts with `prefix`, waited for.
  std::string line(const std::string& prefix) {
    std::string got = waitFirst(prefix);
    EXPECT_FALSE(got.empty()) << prefix << ": " << all();
    return got;
  }
};

TEST(RemoteViewer, WatchesThroughTheHubsRelayUntilTheSwitchGoesOff) {
  if (!testing::HaveNodeModule("ws")) GTEST_SKIP() << "Node's ws is not installed";
  const std::string dir = testing::MakeTempDir("viewer") + "/profile";
  profile::Profile p{.name = "test", .dir = dir, .title = "Varnel"};
  auto app = std::make_unique<App>(p, *settings::Store::Open(dir), Logger::Memory(), "");
  ASSERT_TRUE(app->settings->Update([](settings::Settings& s) {
    s.hub_url = "https://hub.example";
    s.machine_id = "m1";
    s.user_id = "user-1";
  }));
  app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
  ASSERT_TRUE(app->link->Start());
  RemoteDesktop remote(RemoteDesktopOptions{.settings = app->settings,
                                            .link = app->link,
                                            .log = app->log,
                                            .profile_dir = dir,
                                            .dev_profile = true,
                                            .getenv = [](const std::string& name) -> std::string {
                                              return name == "VARNEL_SCREEN_SOURCE" ? "synthetic" : "";
                                            }});
  // The window is up and tells who watches.
  auto shell = FakeShell::AttachWelcomed(dir, [&] { return app->link->Attached(); });
  ASSERT_TRUE(shell);
  std::mutex mu;
  std::vector<std::string> shared;  // the viewers lists the tray showed; guarded by mu
  std::atomic<bool> done{false};
  std::thread window([&] {
    while (!done) {
      auto m = (*shell)->Next(milliseconds(200));
      if (!m || m->kind != "screen_shared") continue;
      {
        std::lock_guard lock(mu);
        shared.push_back(m->data.text);
      }
      (void)(*shell)->Send({.id = m->id, .kind = m->kind, .data = RawJson{R"({"on":true})"}});
    }
  });
  ASSERT_TRUE(remote.turnOn(remote.switchOf().current()));

  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  runner::Options o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Screen = remote.Server();
  o.Commands = [](runner::Host&, const Context&, const runner::Frame&) {};
  std::unique_ptr<runner::Runner> r = runner::Runner::New(std::move(o));
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread run([&] { (void)r->Run(ctx); });
  ASSERT_TRUE(hub->WaitFrame("caught_up"));

  ASSERT_TRUE(hub->SendFrame("request", "viewer-1",
                             R"({"kind":"screen","screen":{"ticket":"tk1","mode":"control","who":"Ann"}})",
                             "s1"));
  {
    Viewer v(hub->ViewerURL("tk1"));
    EXPECT_EQ(
        v.line("SCREEN "),
        R"(SCREEN {"type":"screen","width":1280,"height":800,"codec":"jpeg","mode":"control","control":true})");
    // JPEG pictures, acknowledged one at a time, then the viewer's input.
    EXPECT_THAT(v.line("PICTURE "), HasSubstr(" ffd8"));
    v.line("POINTER");
    ASSERT_TRUE(WaitUntil([&] { return v.count("PICTURE ") >= 5; })) << v.all();
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lock(mu);
      return !shared.empty() && shared.back().find("\"Ann\"") != std::string::npos;
    }));

    // Off in the window: the viewer is closed with the code and reason
    // the relay carries from the tunnel.
    remote.Off();
    EXPECT_EQ(v.line("CLOSED "), "CLOSED 4410 Remote desktop was turned off on the device.");
  }
  ctx.Cancel();
  run.join();
  done = true;
  window.join();
}

}  // namespace
}  // namespace varnel::desktop
