#include "desktop/runner_core.h"

#include <gtest/gtest.h>

#include "desktop/core.h"
#include "desktop/hub_start_test.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/link/records.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeHub;
using testing::WaitUntil;

constexpr char kService[] = "Varnel Test";

// A profile folder paired with a fake hub, and the machine token in a fake
// keychain.
struct Paired {
  explicit Paired(bool with_token = true) : dir(testing::MakeTempDir("runner") + "/profile") {
    auto opened = settings::Store::Open(dir);
    EXPECT_TRUE(opened) << opened.error().message();
    store = *opened;
    auto st = store->Update([&](settings::Settings& s) { PairProfile(s, hub->URL(), dir); });
    EXPECT_TRUE(st) << st.error().message();
    if (with_token) keyring->Put(kService, "machine-1", "machine-token");
  }

  CoreOptions options() const {
    return CoreOptions{.settings = store,
                       .tokens = {.service = kService, .dir = dir, .keyring = keyring},
                       .version = "9.8.7",
                       .hub = hub->URL(),
                       .log = log};
  }

  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  std::string dir;
  std::shared_ptr<settings::Store> store;
  std::shared_ptr<secret::FakeKeyring> keyring = std::make_shared<secret::FakeKeyring>();
  std::shared_ptr<Logger> log = Logger::Memory();
};

TEST(RunnerCore, PairedCoreSaysHelloAndQuitsWith4410) {
  Paired p;
  CoreObject core(p.options());
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(p.hub->WaitFrame("hello"));
  auto hello = p.hub->FramesOfType("hello");
  ASSERT_EQ(hello.size(), 1u);
  for (const char* want : {"\"name\":\"Studio Mac\"", "\"os\":\"darwin\"", "\"version\":\"9.8.7\""}) {
    EXPECT_NE(hello[0].data.find(want), std::string::npos) << want << " in " << hello[0].data;
  }
  EXPECT_FALSE(core.Busy());
  // Sent once the socket is the runner's open connection.
  ASSERT_TRUE(p.hub->WaitFrame("caught_up"));

  core.Stop();
  ASSERT_TRUE(WaitUntil([&] { return p.hub->MachineClose(1).has_value(); }));
  auto closed = p.hub->MachineClose(1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->first, 4410);
  EXPECT_EQ(closed->second, "quit");
  EXPECT_EQ(p.hub->Connections(), 1);
}

// The release a packager pins in "antigravity_release" reaches the
// Antigravity adapter: the hub is offered its download. Without one, or
// with one that is not whole, nothing is offered.
TEST(RunnerCore, AnAntigravityReleaseInTheSettingsOffersItsDownload) {
  const settings::AntigravityRelease pinned{
      .version = "1.4.5",
      .url = "https://example.test/agy-acp-server-1.4.5-darwin-arm64.zip",
      .sha256 = std::string(64, 'a'),
      .size = 1000,
      .executable_bytes = 600,
      .harness_bytes = 300};
  settings::AntigravityRelease short_digest = pinned;
  short_digest.sha256 = "abc";
  struct Case {
    std::optional<settings::AntigravityRelease> release;
    std::string prepare;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ""}, {pinned, "download"}, {short_digest, ""}}) {
    Paired p;
    ASSERT_TRUE(p.store->Update([&](settings::Settings& s) { s.antigravity_release = c.release; }));
    CoreObject core(p.options());
    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(p.hub->WaitFrame("hello"));
    Result<link::Hello> hello = DecodeJson<link::Hello>(p.hub->FramesOfType("hello")[0].data);
    ASSERT_TRUE(hello) << hello.error().message();
    auto agy = std::find_if(hello->agents.begin(), hello->agents.end(),
                            [](const link::Agent& a) { return a.provider == "antigravity"; });
    ASSERT_NE(agy, hello->agents.end());
    EXPECT_FALSE(agy->installed);
    EXPECT_EQ(agy->prepare, c.prepare) << c.prepare;
    EXPECT_EQ(p.log->Has("desktop: the settings' Antigravity release is not used"),
              c.release && c.prepare.empty());
    core.Stop();
  }
}

TEST(RunnerCore, BusyFollowsTheThreadStates) {
  Paired p;
  RunnerCore rc(p.options());
  rc.Start();
  ASSERT_TRUE(rc.Running());
  ASSERT_TRUE(WaitUntil([&] { return rc.Connected(); }));

  struct Step {
    std::string thread;
    std::string state;  // "" for the runner's OnStop
    bool busy;
  };
  const Step steps[] = {
      {"t1", "working", true}, {"t1", "idle", false}, {"t1", "waiting", true}, {"t2", "working", true},
      {"t1", "failed", true},  {"t2", "", false},     {"t3", "idle", false},   {"t3", "", false},
  };
  for (const Step& s : steps) {
    if (s.state.empty()) {
      rc.OnStop(s.thread);
    } else {
      rc.OnState(s.thread, runner::State{.state = s.state});
    }
    EXPECT_EQ(rc.Busy(), s.busy) << s.thread << " " << s.state;
  }

  // A thread start the hub sends reaches the core as a state, through the
  // runner's callback: without sessions it fails, so nothing stays busy.
  rc.OnState("t4", runner::State{.state = "working"});
  ASSERT_TRUE(p.hub->SendFrame("start", "t4", "{\"provider\":\"claude\",\"message\":\"hi\"}"));
  EXPECT_TRUE(WaitUntil([&] { return !rc.Busy(); }));
  rc.Stop();
  EXPECT_FALSE(rc.Running());
  EXPECT_FALSE(rc.Connected());
}

TEST(RunnerCore, TheHubRemovingTheComputerClearsThePairing) {
  Paired p;
  RunnerCore rc(p.options());
  rc.Start();
  ASSERT_TRUE(p.hub->WaitFrame("hello"));
  ASSERT_TRUE(WaitUntil([&] { return rc.Connected(); }));
  p.hub->Close(4401, "removed");

  ASSERT_TRUE(WaitUntil([&] { return rc.Problem() == kProblemRemoved; }));
  EXPECT_FALSE(rc.Running());
  EXPECT_FALSE(rc.Paused());
  EXPECT_FALSE(p.keyring->Peek(kService, "machine-1"));
  EXPECT_TRUE(p.log->Has("desktop: this computer was removed from Varnel"));

  // The file itself: the pairing is gone, the account's hub, label and
  // folders stay.
  auto text = ReadFile(p.dir + "/settings.json");
  ASSERT_TRUE(text);
  auto saved = DecodeJson<settings::Settings>(*text);
  ASSERT_TRUE(saved) << *text;
  EXPECT_EQ(saved->machine_id, "");
  EXPECT_EQ(saved->user_id, "");
  EXPECT_EQ(saved->machine_name, "");
  EXPECT_EQ(saved->hub_url, p.hub->URL());
  EXPECT_EQ(saved->own, "work");
  EXPECT_EQ(saved->folders, std::vector<std::string>{p.dir});

  // Unpaired now: a start does nothing.
  rc.Start();
  EXPECT_FALSE(rc.Running());
  EXPECT_EQ(p.hub->Connections(), 1);
}

TEST(RunnerCore, AnotherAgentWithTheKeyPauses) {
  Paired p;
  RunnerCore rc(p.options());
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.Connected(); }));
  rc.OnState("t1", runner::State{.state = "working"});
  p.hub->Close(4409, "replaced");

  ASSERT_TRUE(WaitUntil([&] { return rc.Paused(); }));
  EXPECT_EQ(rc.Problem(), kProblemOtherAgent);
  EXPECT_FALSE(rc.Running());
  EXPECT_FALSE(rc.Busy());
  EXPECT_TRUE(p.keyring->Peek(kService, "machine-1"));
  EXPECT_TRUE(p.store->Get().Paired());

  // A new start runs again with the same key and clears the pause.
  rc.Start();
  EXPECT_TRUE(rc.Running());
  EXPECT_FALSE(rc.Paused());
  EXPECT_EQ(rc.Problem(), "");
  EXPECT_TRUE(p.hub->WaitConnections(2));
}

// A start waiting on a slow keychain holds nothing a stop needs: the stop
// returns at once, and the start, once its read ends, leaves no runner.
TEST(RunnerCore, AStopDoesNotWaitBehindASlowKeychainRead) {
  Paired p;
  FakeClock clock;
  p.keyring = std::make_shared<secret::FakeKeyring>(clock);
  p.keyring->Put(kService, "machine-1", "machine-token");
  p.keyring->SetDelay(seconds(20));
  RunnerCore rc(p.options(), nullptr, clock);
  Latch started;
  std::jthread start([&] {
    rc.Start();
    started.Close();
  });
  // The read is under way: its time limit and the keychain's own delay
  // both wait on the clock.
  ASSERT_TRUE(clock.WaitForPending(2));
  rc.Stop();
  EXPECT_FALSE(started.Closed());
  clock.Advance(seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return started.Closed(); }));
  EXPECT_FALSE(rc.Running());
  EXPECT_EQ(p.hub->Connections(), 0);
}

// The runner ended by itself because the hub removed the computer; a stop
// (as at quit) waits for the token's removal and the settings' update
// instead of leaving them to run past the program's end.
TEST(RunnerCore, AStopWaitsForTheRemovalAfterTheRunnerEnded) {
  Paired p;
  FakeClock clock;
  p.keyring = std::make_shared<secret::FakeKeyring>(clock);
  p.keyring->Put(kService, "machine-1", "machine-token");
  RunnerCore rc(p.options(), nullptr, clock);
  rc.Start();
  ASSERT_TRUE(WaitUntil([&] { return rc.Connected(); }));
  p.keyring->SetDelay(seconds(3));
  p.hub->Close(4401, "removed");
  ASSERT_TRUE(clock.WaitForPending(1));  // the removal waits on the keychain
  ASSERT_FALSE(rc.Running());
  std::string machine_after_stop = "not yet";
  Latch stopped;
  std::jthread stop([&] {
    rc.Stop();
    machine_after_stop = p.store->Get().machine_id;
    stopped.Close();
  });
  ASSERT_TRUE(clock.WaitForPending(2));  // the stop's own bound
  clock.Advance(seconds(3));
  ASSERT_TRUE(WaitUntil([&] { return stopped.Closed(); }));
  EXPECT_EQ(machine_after_stop, "");
  EXPECT_FALSE(p.keyring->Peek(kService, "machine-1"));
  EXPECT_EQ(RunnerCore::Unended(), 0u);
}

TEST(RunnerCore, AMissingKeyIsAProblemAndNoDial) {
  Paired p(/*with_token=*/false);
  RunnerCore rc(p.options());
  rc.Start();
  EXPECT_FALSE(rc.Running());
  EXPECT_EQ(rc.Problem(), kProblemNoKey);
  EXPECT_TRUE(p.log->Has(std::string("desktop: ") + kProblemNoKey));
  EXPECT_EQ(p.hub->Connections() + p.hub->Refusals(), 0);
  EXPECT_TRUE(p.store->Get().Paired());  // nothing else changes
}

}  // namespace
}  // namespace varnel::desktop
