// End to end: the built varnel-core with a temporary profile and home, the
// fake hub and a fake shell. The window's hub session reaches the core as
// the window's own requests carry it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/records.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeHub;
using testing::FakeShell;
using testing::WaitUntil;

constexpr char kBinary[] = VARNEL_CORE_BINARY;
constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kRemoved[] = "This computer was removed from Varnel. Sign in to connect it again.";

struct DevFile {
  std::string cookie, origin, secret;
};
VARNEL_RECORD(DevFile, FIELD(cookie), FIELD(origin), FIELD(secret));

// A hub that knows one signed-in person, and a profile of its own.
struct World {
  World() : root(testing::MakeTempDir("pairing")), dir(root + "/profile") {
    std::filesystem::create_directories(root + "/home");
    hub->AddSession("window-session", {.id = "user-1", .name = "Ada", .email = "ada@example.com"});
  }
  EnvList env() const {
    EnvList base = EnvWithout(Environ(), {"VARNEL_DESKTOP_PROFILE", "VARNEL_DESKTOP_KEYRING_SERVICE",
                                          "VARNEL_UPDATE_MARKER", "DBUS_SESSION_BUS_ADDRESS"});
    return EnvWith(std::move(base), {"HOME=" + root + "/home", "XDG_CONFIG_HOME=" + root + "/config",
                                     "VARNEL_DESKTOP_DIR=" + dir, "VARNEL_HUB=" + hub->URL(),
                                     "VARNEL_DESKTOP_DEV_FILE=" + root + "/dev.json"});
  }
  settings::Settings saved() const {
    auto text = ReadFile(dir + "/settings.json");
    if (!text) return {};
    auto s = DecodeJson<settings::Settings>(*text);
    return s ? *s : settings::Settings{};
  }
  std::unique_ptr<FakeHub> hub = FakeHub::Start({.machine_id = kMachine});
  std::string root, dir;
};

// One run of varnel-core with a shell attached.
struct Core {
  explicit Core(const World& w) : world(w) {
    auto p = Process::Start(Context::Background(), {.argv = {kBinary}, .env = w.env()});
    EXPECT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    EXPECT_TRUE(WaitUntil([&] {
      auto f = testing::ReadCoreFile(w.dir);
      return f && f->pid == proc->Pid() && log().find("desktop: the core started") != std::string::npos;
    })) << log();
    auto s = FakeShell::Attach(w.dir);
    EXPECT_TRUE(s) << s.error().message();
    shell = std::move(*s);
    EXPECT_TRUE(shell->Send({.id = "h", .kind = "hello", .data = {R"({"pid":1})"}}));
  }
  ~Core() {
    if (proc && ::kill(proc->Pid(), SIGTERM) == 0) {
      ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
      (void)proc->WaitNoReap(ctx);
      (void)proc->Wait();
    }
  }
  std::string log() const {
    auto text = ReadFile(world.dir + "/varnel.log");
    return text ? *text : "";
  }
  // Skips statuses until one of `phase` (any when empty) and `line` (when
  // given) comes.
  std::optional<shelllink::ShellStatus> phase(const std::string& want, const std::string& line = "") {
    for (;;) {
      auto m = shell->WaitFor("status");
      if (!m) return std::nullopt;
      auto st = DecodeJson<shelllink::ShellStatus>(m->data.text);
      if (st && (want.empty() || st->phase == want) && (line.empty() || st->line == line)) return *st;
    }
  }
  // The window's request that carries the hub session, as the window
  // makes it: with the window secret's cookie. It reaches the hub's page
  // through the proxy.
  int windowRequest(const std::string& session) const {
    auto text = ReadFile(world.root + "/dev.json");
    EXPECT_TRUE(text);
    auto dev = DecodeJson<DevFile>(text ? *text : "");
    EXPECT_TRUE(dev);
    net::HttpClient http;
    auto res =
        http.Do(Context::Background(),
                {.url = dev->origin + "/",
                 .headers = {{"Cookie", dev->cookie + "=" + dev->secret + "; varnel_session=" + session}}});
    return res ? res->status : 0;
  }
  const World& world;
  std::unique_ptr<Process> proc;
  std::unique_ptr<FakeShell> shell;
};

TEST(CorePairing, TheWindowsSessionPairsAndARestartReconnectsWithTheKeptToken) {
  World w;
  {
    Core core(w);
    ASSERT_TRUE(core.phase("sign_in")) << core.log();
    EXPECT_EQ(core.windowRequest("window-session"), 200);
    ASSERT_TRUE(core.phase("pairing", "Connecting this computer\u2026")) << core.log();
    ASSERT_TRUE(core.phase("connected", "Connected")) << core.log();

    EXPECT_EQ(w.hub->ApiCount("POST", "/api/v1/machines"), 1);
    const auto machines = w.hub->ApiCalls();
    EXPECT_EQ(machines.back().session, "window-session");
    settings::Settings s = w.saved();
    EXPECT_EQ(s.machine_id, kMachine);
    EXPECT_EQ(s.user_id, "user-1");
    EXPECT_EQ(s.name, "Ada");
    EXPECT_EQ(s.email, "ada@example.com");
    EXPECT_EQ(s.hub_url, w.hub->URL());
    // No keychain answers here: the token went to the private file.
    EXPECT_TRUE(s.token_in_file);
    EXPECT_EQ(testing::ReadFile(w.dir + "/machine-token-" + kMachine), "machine-token");
    EXPECT_EQ(std::filesystem::status(w.dir + "/machine-token-" + kMachine).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(core.log().find("desktop: this computer is paired"), std::string::npos);
    EXPECT_EQ(core.log().find("machine-token\""), std::string::npos);  // the token is never logged
    EXPECT_EQ(w.hub->Connections(), 1);
  }
  // The next start connects from the settings and the kept token alone.
  Core again(w);
  ASSERT_TRUE(again.phase("connected")) << again.log();
  EXPECT_TRUE(w.hub->WaitConnections(2));
  EXPECT_EQ(w.hub->ApiCount("POST", "/api/v1/machines"), 1);
  EXPECT_EQ(w.hub->ApiCount("GET", "/api/v1/me"), 1);
}

TEST(CorePairing, RemovedByTheHubPairsAgainAndAnotherAgentPausesUntilResume) {
  World w;
  Core core(w);
  ASSERT_TRUE(core.phase("sign_in"));
  EXPECT_EQ(core.windowRequest("window-session"), 200);
  ASSERT_TRUE(core.phase("connected")) << core.log();

  // Another agent with this key: paused, the runner stays stopped until
  // the person chooses Resume.
  w.hub->Close(4409, "replaced");
  auto paused = core.phase("paused");
  ASSERT_TRUE(paused) << core.log();
  EXPECT_EQ(paused->line,
            "Another Varnel agent connected with this computer's key, so this one paused. Stop the "
            "other one, then choose Resume.");
  EXPECT_TRUE(paused->paused);
  EXPECT_EQ(w.hub->Connections(), 1);
  // Without an id: the statuses that follow are not skipped for an answer.
  ASSERT_TRUE(core.shell->Send({.kind = "resume"}));
  ASSERT_TRUE(core.phase("connected")) << core.log();
  EXPECT_TRUE(w.hub->WaitConnections(2));

  // The hub removed the computer: the token goes, the pairing is cleared,
  // the person reads why, and the window's session pairs it again.
  w.hub->Close(4401, "removed");
  // The statuses before the removal are behind this one.
  ASSERT_TRUE(core.phase("", kRemoved)) << core.log();
  ASSERT_TRUE(core.phase("connected")) << core.log();
  EXPECT_NE(core.log().find("desktop: this computer was removed from Varnel"), std::string::npos);
  EXPECT_EQ(w.hub->ApiCount("POST", "/api/v1/machines"), 2);
  EXPECT_NE(core.log().find(std::string("desktop: ") + kRemoved), std::string::npos);
  EXPECT_EQ(w.saved().machine_id, kMachine);
  EXPECT_TRUE(w.hub->WaitConnections(3));
}

TEST(CorePairing, RemovedWithoutASessionWaitsSignedOut) {
  World w;
  ASSERT_TRUE(MakeDirs(w.dir, 0700));
  testing::WriteFile(w.dir + "/settings.json",
                     "{\"hub_url\":\"" + w.hub->URL() + "\",\"machine_id\":\"" + kMachine +
                         "\",\"user_id\":\"user-1\",\"machine_name\":\"Studio Mac\",\"token_in_file\":true,"
                         "\"folders\":[\"" +
                         w.root + "\"],\"own\":\"work\"}\n");
  ASSERT_TRUE(WriteFileAtomic(w.dir + "/machine-token-" + kMachine, "machine-token", {.mode = 0600}));
  Core core(w);
  ASSERT_TRUE(core.phase("connected")) << core.log();
  EXPECT_EQ(w.hub->ApiCount("GET", "/api/v1/me"), 0);

  w.hub->Close(4401, "removed");
  auto removed = core.phase("sign_in", kRemoved);
  ASSERT_TRUE(removed) << core.log();
  EXPECT_FALSE(std::filesystem::exists(w.dir + "/machine-token-" + kMachine));
  settings::Settings s = w.saved();
  EXPECT_EQ(s.machine_id, "");
  EXPECT_EQ(s.user_id, "");
  EXPECT_EQ(s.machine_name, "");
  // The account's hub, label and folders stay for the next pairing.
  EXPECT_EQ(s.hub_url, w.hub->URL());
  EXPECT_EQ(s.own, "work");
  EXPECT_EQ(s.folders, std::vector<std::string>{w.root});

  // Signing in again in the window pairs the computer anew.
  EXPECT_EQ(core.windowRequest("window-session"), 200);
  ASSERT_TRUE(core.phase("connected")) << core.log();
  EXPECT_EQ(w.hub->ApiCount("POST", "/api/v1/machines"), 1);
}

}  // namespace
}  // namespace varnel::desktop
