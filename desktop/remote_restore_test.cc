// Remote desktop across restarts as the window sees it: two app runs in
// turn over one profile folder and one keychain, the shell answering the
// tray and the "still on" notice over the real shell link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/app.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "desktop/remote_desktop.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeShell;
using testing::WaitUntil;

struct Restarts {
  std::string dir = testing::MakeTempDir("restore") + "/profile";
  std::shared_ptr<secret::FakeKeyring> keyring = std::make_shared<secret::FakeKeyring>();
  secret::Item item{.service = "varnel remote desktop", .account = "remote-desktop", .keyring = keyring};
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<App> app;
  std::unique_ptr<FakeShell> shell;
  std::atomic<bool> shown{true};  // the shell's answer to "notify_shown"
  std::mutex mu;
  std::vector<std::string> asked;  // guarded by mu
  std::atomic<bool> done{false};
  std::thread window;

  Restarts() {
    profile::Profile p{.name = "", .dir = dir, .title = "Varnel"};
    app = std::make_unique<App>(p, *settings::Store::Open(dir), log, "");
    EXPECT_TRUE(app->settings->Update([](settings::Settings& s) {
      s.hub_url = "https://hub.example";
      s.machine_id = "m1";
      s.user_id = "u1";
    }));
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    EXPECT_TRUE(app->link->Start());
    auto s = FakeShell::AttachWelcomed(dir, [this] { return app->link->Attached(); });
    EXPECT_TRUE(s);
    if (s) shell = std::move(*s);
    window = std::thread([this] {
      while (!done && shell) {
        auto m = shell->Next(milliseconds(200));
        if (!m || m->id.empty()) continue;
        {
          std::lock_guard lock(mu);
          asked.push_back(m->kind + " " + m->data.text.substr(0, 30));
        }
        std::string answer = m->kind == "notify_shown" ? (shown ? R"({"shown":true})" : R"({"shown":false})")
                                                       : R"({"on":true})";
        (void)shell->Send({.id = m->id, .kind = m->kind, .data = RawJson{answer}});
      }
    });
  }
  ~Restarts() {
    done = true;
    window.join();
  }
  // One run of the app's remote desktop, on the macOS source (its helper's
  // tools are missing here), with the window up.
  std::unique_ptr<RemoteDesktop> run() {
    auto rd = std::make_unique<RemoteDesktop>(RemoteDesktopOptions{
        .settings = app->settings,
        .link = app->link,
        .log = log,
        .profile_dir = dir,
        .store = SwitchStore{item},
        .window_up = [] { return true; },
        .notice_tried = [] { return false; },
        .mac = {.XcodeSelect = "/nonexistent/xcode-select", .Xcrun = "/nonexistent/xcrun"}});
    return rd;
  }
  bool kept() { return item.Load(Context::Background()).has_value(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return asked;
  }
};

TEST(RemoteRestore, ACleanQuitComesBackOnceTheWindowShowsTheNotice) {
  Restarts t;
  auto first = t.run();
  // The hub said this Mac is not open for use to others.
  first->OpenToOthers(false);
  ASSERT_TRUE(first->turnOn(first->switchOf().current()));
  ASSERT_TRUE(t.kept());
  first->Closing();
  first.reset();

  // The notice was not shown: it stays pending for a later try.
  t.shown = false;
  auto second = t.run();
  EXPECT_FALSE(second->switchOf().On());
  ASSERT_TRUE(second->switchOf().waiting());
  second->OpenToOthers(false);
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& c : t.calls())
      if (c.starts_with("notify_shown")) return true;
    return false;
  }));
  ASSERT_TRUE(WaitUntil([&] { return t.log->Has("desktop: remote desktop from before waits"); }));
  EXPECT_FALSE(second->switchOf().On());
  EXPECT_TRUE(second->switchOf().waiting());

  // Shown: on again, tray first, then the notice.
  t.shown = true;
  second->TryRestore();
  EXPECT_TRUE(second->switchOf().On());
  EXPECT_TRUE(t.log->Has("desktop: remote desktop is still on from before the restart"));
  std::vector<std::string> calls = t.calls();
  auto notice = std::find(calls.rbegin(), calls.rend(), R"(notify_shown {"id":"screen-still-on","title)");
  ASSERT_NE(notice, calls.rend()) << fmt::format("{}", calls);
  EXPECT_NE(
      std::find_if(notice, calls.rend(), [](const std::string& c) { return c.starts_with("screen_shared"); }),
      calls.rend());

  // A kill -9: the run ends without Closing, and the next one is off with
  // the item deleted.
  second.reset();
  auto third = t.run();
  third->OpenToOthers(false);
  EXPECT_FALSE(third->switchOf().waiting());
  EXPECT_FALSE(third->switchOf().On());
  ASSERT_TRUE(WaitUntil([&] { return !t.kept(); }));
}

TEST(RemoteRestore, AMacOpenToOthersTurnsTheKeptChoiceOff) {
  Restarts t;
  auto first = t.run();
  first->OpenToOthers(false);
  ASSERT_TRUE(first->turnOn(first->switchOf().current()));
  first->Closing();
  first.reset();

  auto second = t.run();
  ASSERT_TRUE(second->switchOf().waiting());
  // Until the hub has said, nothing is restored.
  second->TryRestore();
  EXPECT_TRUE(second->switchOf().waiting());
  second->OpenToOthers(true);
  ASSERT_TRUE(WaitUntil([&] { return !second->switchOf().waiting() && !t.kept(); }));
  EXPECT_FALSE(second->switchOf().On());
  for (const std::string& c : t.calls()) EXPECT_FALSE(c.starts_with("notify_shown")) << c;
}

}  // namespace
}  // namespace varnel::desktop
