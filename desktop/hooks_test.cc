#include "desktop/hooks.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::WaitUntil;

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
  std::atomic<int> holds{0};
  std::unique_ptr<App> app;
  CoreHooks hooks;
};

TEST(Hooks, AwakeFollowsTheSettingReadAfresh) {
  HookRig r;
  r.hooks.awake(true);
  EXPECT_EQ(r.holds.load(), 1);
  ASSERT_TRUE(r.app->settings->Update([](settings::Settings& s) { s.awake_off = true; }));
  r.hooks.awake(true);  // awake_off: the hold ends at once
  EXPECT_EQ(r.holds.load(), 0);
}

TEST(Hooks, RunReportsTheProgramsOwnWords) {
  EXPECT_TRUE(RunCommand({"true"}));
  EXPECT_EQ(RunCommand({"false"}).error().message(), "exit status 1");
  EXPECT_EQ(RunCommand({"sh", "-c", "echo '  it broke  '; exit 2"}).error().message(), "it broke");
  EXPECT_FALSE(RunCommand({"/no/such/program"}));
  EXPECT_FALSE(RunCommand({}));
}

TEST(Hooks, DevCommandsAndTheBrowser) {
  HookRig released;
  setenv("VARNEL_DESKTOP_DEV_BROWSER", (released.dir + "/opened").c_str(), 1);
  EXPECT_TRUE(Is(released.hooks.open_browser("https://x.test/").error(), shelllink::kErrNoWindow));
  auto shell = testing::FakeShell::AttachWelcomed(released.dir,
                                                 [&] { return released.app->link->Attached(); });
  ASSERT_TRUE(shell);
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
  ASSERT_TRUE(named.hooks.open_browser("https://y.test/"));
  EXPECT_EQ(testing::ReadFile(file), "https://y.test/");
  unsetenv("VARNEL_DESKTOP_DEV_BROWSER");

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
