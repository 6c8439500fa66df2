/*
 * Tests the hub connection by running a real Runner against a fake hub over a socket and checking
 * the frames, closes, log lines and "up"/"down" reports that result. Machine bundles the hub, the
 * runner's thread and a clock that moves only when a test advances it. Most tests therefore follow
 * one rhythm: wait until the runner is asleep in a known wait, advance by that wait, then look for
 * the effect. Advancing too early would miss a timer that is not armed yet. The test with
 * thousands of frames sets no fake clock and uses very short back-offs instead.
 */
#include "internal/runner/hub_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <boost/json/object.hpp>

#include "internal/base/queue.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using varnel::testing::FakeHub;
using varnel::testing::HubFrame;
using varnel::testing::HubPlan;

TEST(HubConn, SocketAddress) {
  EXPECT_EQ(wsURL("https://hub.example.com/"), "wss://hub.example.com/api/v1/machines/connect");
  EXPECT_EQ(wsURL("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/api/v1/machines/connect");
  EXPECT_EQ(wsURL("hub.example.com"), "hub.example.com/api/v1/machines/connect");
}

TEST(HubConn, GuestSessionsNeedARecentClaude) {
  auto claude = [](std::string v, bool installed = true) {
    return std::vector<Agent>{Agent{.provider = "claude", .installed = installed, .version = std::move(v)}};
  };
  EXPECT_TRUE(claudeAtLeast(claude("2.1.319"), "2.1.319"));
  EXPECT_TRUE(claudeAtLeast(claude("2.2.0"), "2.1.319"));
  // Shows that the parts compare as numbers: as text, "10.0" would sort before "2.1.319".
  EXPECT_TRUE(claudeAtLeast(claude("10.0"), "2.1.319"));
  EXPECT_FALSE(claudeAtLeast(claude("2.1.318"), "2.1.319"));
  // A version that is high enough does not help when the agent is not installed.
  EXPECT_FALSE(claudeAtLeast(claude("2.1.400", false), "2.1.319"));
  EXPECT_FALSE(claudeAtLeast(claude("unknown"), "2.1.319"));
  // A pre-release of the minimum is not the minimum.
  EXPECT_FALSE(claudeAtLeast(claude("2.1.319-beta"), "2.1.319"));
}

// The fake clock as the runner sees it, counting the timers it arms: two
// waits of the same length armed one after the other look alike to
// Pending and NextIn, but not to the count.
struct CountingClock : Clock {
  explicit CountingClock(FakeClock& c) : fake(c) {}
  MonoTime Now() const override { return fake.Now(); }
  WallTime Wall() const override { return fake.Wall(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override {
    std::unique_ptr<Timer> t = fake.AfterFunc(d, std::move(fn));
    // Counted after the fake has taken the timer, so a test that sees the new count can rely on
    // the timer being there to advance.
    ++armed;
    return t;
  }
  FakeClock& fake;
  mutable std::atomic<int> armed{0};
};

// A runner dialling a fake hub, with a fake clock and the largest jitter,
// run on a thread of its own.
struct Machine {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  // Declared before `counted`, which keeps a reference to it, and before `r`, whose options point
  // at `counted`. Members are destroyed in reverse, so the runner goes before its clocks.
  FakeClock clock;
  CountingClock counted{clock};
  std::shared_ptr<Logger> log = Logger::Memory();
  std::mutex mu;
  std::vector<bool> reports;  // OnConnection, guarded by mu
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> ctx;
  std::thread thread;
  std::atomic<bool> done{false};
  Status result;

  Options options(std::string url = "") {
    Options o;
    o.HubURL = url.empty() ? hub->URL() : url;
    o.Token = "machine-token";
    o.UserID = "user-1";
    o.Name = "Test Mac";
    o.OS = "darwin";
    o.Version = "1.2.3";
    o.Log = log;
    o.Now = &counted;
    // Returning the upper bound makes each wait predictable: a base of 500 ms always sleeps 600
    // ms.
    o.Jitter = [](Duration max) { return max; };
    o.OnConnection = [this](bool up) {
      std::lock_guard lock(mu);
      reports.push_back(up);
    };
    return o;
  }
  void start(Options o) {
    r = Runner::New(std::move(o));
    ctx.emplace(WithCancel(Context::Background()));
    thread = std::thread([this] {
      // Written before `done` is set, so a test that has seen waitDone() succeed may read `result`
      // from its own thread without a lock.
      result = r->Run(*ctx);
      done = true;
    });
  }
  void start() { start(options()); }
  // Ends the run before the members go: a std::thread that is still joinable terminates the
  // program when destroyed, and the thread uses `r` and `ctx`. Both checks let a Machine that was
  // never started be destroyed too.
  ~Machine() {
    if (ctx) ctx->Cancel();
    if (thread.joinable()) thread.join();
  }
  bool waitDone() {
    return testing::WaitUntil([&] { return done.load(); });
  }
  size_t retries() {
    size_t n = 0;
    for (const std::string& l : log->Lines())
      n += l.find("runner: not connected to the hub; trying again") != std::string::npos;
    return n;
  }
  // Waits until the runner sleeps in its back-off after the `n`th failed
  // attempt, and returns the wait it chose.
  Duration backoffAfter(size_t n) {
    // The log line comes just before the sleep, so the count alone is too early; the pending timer
    // shows that the sleep has begun. Exactly one timer means the ended connection's own waits are
    // gone as well. If the state is not reached, the answer is -1, which matches no expected wait.
    bool asleep = testing::WaitUntil([&] { return retries() >= n && clock.Pending() == 1; });
    return asleep ? clock.NextIn() : Duration(-1);
  }
  void skipBackoff(size_t n) { clock.Advance(backoffAfter(n)); }
  std::vector<bool> reported() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// An adapter that can steer but not start a session. It is there for the `steers` flag in the
// hello, which is taken from the adapters rather than from the probe.
struct SteeringAgent : agent::Runner, agent::SteerRunner {
  Result<std::unique_ptr<agent::Session>> Start(const Context&, const agent::StartOptions&) override {
    return Failf("agent: not here");
  }
  bool Steers() override { return true; }
  agent::RunnerAbilities abilities() override { return {.steer_runner = this}; }
};

TEST(HubConn, HelloWelcomeAndTurnAck) {
  Machine m;
  // Carries no "open_to_others", so OnOpenToOthers must stay silent; the list of calls checked
  // below would show it.
  m.hub->Plan(HubPlan{.welcome_extra = R"("notifies":true,"lent":false)"});
  std::vector<std::string> calls;
  std::mutex calls_mu;
  Options o = m.options();
  o.Tags = {"fast"};
  o.Folders = {"/no/such/folder"};
  o.OnNotify = [](const Notify&) {};
  o.OnHubNotifies = [&](bool v) {
    std::lock_guard lock(calls_mu);
    calls.push_back(v ? "notifies" : "does not notify");
  };
  o.OnOpenToOthers = [&](bool) {
    std::lock_guard lock(calls_mu);
    calls.push_back("open_to_others");
  };
  o.Probe = [](const Context&) {
    return std::vector<Agent>{
        Agent{.provider = "claude", .installed = true, .signed_in = true, .version = "2.1.320"},
        Agent{.provider = "codex", .installed = true, .steers = true}};
  };
  o.Agents["claude"] = std::make_shared<SteeringAgent>();
  m.start(std::move(o));
  // The runner sends this frame after it has handled the welcome, so the callbacks and the "up"
  // report have happened by the time it arrives.
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));

  std::vector<HubFrame> got = m.hub->Frames();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].type, "hello");
  EXPECT_EQ(got[0].user_id, "");
  auto hello = DecodeJson<Hello>(got[0].data);
  ASSERT_TRUE(hello) << got[0].data;
  EXPECT_EQ(hello->name, "Test Mac");
  EXPECT_EQ(hello->os, "darwin");
  EXPECT_EQ(hello->version, "1.2.3");
  ASSERT_EQ(hello->agents.size(), 2u);
  // The probe left `steers` unset for claude and set it for codex; the hello shows the opposite,
  // because only claude has an adapter that steers.
  EXPECT_TRUE(hello->agents[0].steers);
  EXPECT_FALSE(hello->agents[1].steers);  // no adapter says it steers
  EXPECT_EQ(hello->folders, std::vector<std::string>{"/no/such/folder"});
  EXPECT_TRUE(hello->running.empty());
  // "port" is offered although neither Live nor LiveKinds is set.
  EXPECT_EQ(hello->live, std::vector<std::string>{"port"});
  // The eleven fixed words come first. "notify" follows from OnNotify and "guest_sessions" from
  // the installed claude 2.1.320; without a state store, devices or deployments, nothing stands
  // between them.
  EXPECT_EQ(hello->can,
            (std::vector<std::string>{"compact_first", "usage_source", "handoff_v2", "caught_up", "turn_ack",
                                      "read_only", "secrets_m0", "side_chat", "port_shares", "chief_turn",
                                      "company_stop", "notify", "guest_sessions"}));
  EXPECT_EQ(hello->process.size(), 32u);
  EXPECT_EQ(hello->process.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hello->renderer, "none");
  EXPECT_EQ(hello->tags, std::vector<std::string>{"fast"});
  // Checked in the raw text because decoding could hide the difference between an empty list and a
  // field that was left out.
  EXPECT_NE(got[0].text.find(R"("running":[])"), std::string::npos) << got[0].text;
  EXPECT_EQ(got[1].type, "caught_up");
  EXPECT_EQ(got[1].data, "{}");

  EXPECT_TRUE(m.log->Has("runner: connected to the hub"));
  EXPECT_TRUE(m.r->notLent());
  EXPECT_EQ(m.reported(), std::vector<bool>{true});
  {
    std::lock_guard lock(calls_mu);
    EXPECT_EQ(calls, std::vector<std::string>{"notifies"});
  }

  ASSERT_TRUE(m.hub->SendFrame("send", "t1", R"({"turn":"turn-9"})"));
  ASSERT_TRUE(m.hub->WaitFrame("turn_received"));
  std::vector<HubFrame> acks = m.hub->FramesOfType("turn_received");
  EXPECT_EQ(acks[0].thread_id, "t1");
  EXPECT_EQ(acks[0].data, R"({"turn":"turn-9"})");

  // Needs the socket to be published in the runner. That is certain here, because the frames seen
  // above were sent by the writer, which starts after that step.
  m.r->Leaving("quit");
  ASSERT_TRUE(testing::WaitUntil([&] { return m.hub->MachineClose(1).has_value(); }));
  // The hub must see the code and the reason as a proper close, not just a socket that broke off.
  EXPECT_EQ(*m.hub->MachineClose(1), std::make_pair(4410, std::string("quit")));
}

// Its presence alone makes the runner offer devices; both operations fail if they are called.
struct NoDevices : DeviceHost {
  Result<link::DeviceAnswer> Do(const Context&, const link::DeviceOp&, bool) override {
    return Failf("devices: none");
  }
  Status Stream(const Context&, const link::DeviceGrant*, bool, net::WebSocket&) override {
    return Failf("devices: none");
  }
};

// Each live kind is offered once, "screen" never; a welcome that changes
// the login folders is followed by an "accounts" frame with only the list.
TEST(HubConn, LiveKindsOnceAndAccountsAfterAChangedWelcome) {
  Machine m;
  m.hub->Plan(HubPlan{.welcome_extra = R"("account_folders":["/logins/b","/logins/a"])"});
  Options o = m.options();
  o.Live = [](const Context&, const std::string&, const std::string&, const std::string&, net::WebSocket&) {
    return OkStatus();
  };
  // "port" and "device" are also added by the runner itself, so this list would show a repeated
  // entry, and "screen" must be filtered out.
  o.LiveKinds = {"browser", "screen", "port", "device"};
  o.Devices = std::make_shared<NoDevices>();
  o.Accounts = [](const Context&) {
    return std::vector<Account>{
        Account{.provider = "claude", .id = "work", .path = "/logins/a", .signed_in = true}};
  };
  m.start(std::move(o));
  ASSERT_TRUE(m.hub->WaitFrame("accounts"));
  auto hello = DecodeJson<Hello>(m.hub->FramesOfType("hello")[0].data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->live, (std::vector<std::string>{"browser", "port", "device"}));
  // Index 11 is the first place behind the eleven fixed words, 0 to 10. No state store is set, so
  // "end_leftovers" does not take it.
  EXPECT_EQ(hello->can[11], "devices");
  std::vector<HubFrame> acc = m.hub->FramesOfType("accounts");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0].data,
            R"({"accounts":[{"provider":"claude","id":"work","path":"/logins/a","signed_in":true}]})");
  EXPECT_EQ(acc[0].thread_id, "");
}

// Each case ends Run at the first attempt with one of two fixed errors. The refusal arrives in
// three ways, as an HTTP status on the upgrade, as a close code instead of the welcome, and as a
// close code on a working connection, and none of them may lead to a retry.
TEST(HubConn, TheEndsOfRun) {
  struct Case {
    const char* name;
    HubPlan plan;
    const char* token;  // the machine token the runner sends
    bool close_after_welcome;
    Error want;
  };
  const Case cases[] = {
      {"http 401 for a wrong token", {}, "old-token", false, kErrNotPaired},
      {"http 401 by plan", {.refuse = 401}, "machine-token", false, kErrNotPaired},
      {"4401 before welcome",
       {.answer = HubPlan::Answer::kClose, .close_code = 4401, .close_reason = "unpaired"},
       "machine-token",
       false,
       kErrNotPaired},
      {"4409 before welcome",
       {.answer = HubPlan::Answer::kClose, .close_code = 4409, .close_reason = "replaced"},
       "machine-token",
       false,
       kErrOtherAgent},
      {"4401 after welcome", {}, "machine-token", true, kErrNotPaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.hub->Plan(c.plan);
    Options o = m.options();
    o.Token = c.token;
    m.start(std::move(o));
    if (c.close_after_welcome) {
      ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
      m.hub->Close(4401, "unpaired");
    }
    ASSERT_TRUE(m.waitDone());
    ASSERT_FALSE(m.result);
    EXPECT_TRUE(Is(m.result.error(), c.want));
    EXPECT_EQ(m.result.error().message(), c.want.message());
    EXPECT_EQ(m.retries(), 0u);
    // An upgrade refused with 401 never becomes a connection, so the hub counts none; the close
    // codes come over a socket that was opened and count as one.
    EXPECT_EQ(m.hub->Connections(), c.plan.refuse || std::string(c.token) != "machine-token" ? 0 : 1);
    std::vector<bool> rep = m.reported();
    // "Down" is reported only after an "up". A runner refused before the welcome therefore reports
    // nothing at all.
    EXPECT_EQ(rep, c.close_after_welcome ? (std::vector<bool>{true, false}) : std::vector<bool>{});
  }
}

// Failures that may pass, unlike the two fixed errors, lead to another attempt. A plan covers one
// attempt, so the second one meets an ordinary hub; the refusing address of the last case answers
// 503 every time.
TEST(HubConn, FailedAttemptsAreRetried) {
  struct Case {
    const char* name;
    HubPlan plan;
    int refuse;
    std::string err;
  };
  const Case cases[] = {
      {"welcome for another person",
       {.welcome_user = "user-2"},
       0,
       "the hub says this machine belongs to another person; refusing to run"},
      {"another first frame",
       {.answer = HubPlan::Answer::kFrame, .frame = R"({"type":"state"})"},
       0,
       "the hub did not welcome this runner"},
      {"http 403", {.refuse = 403}, 0, "the server answered the upgrade with HTTP 403"},
      {"http 500", {.refuse = 500}, 0, "the server answered the upgrade with HTTP 500"},
      {"http 503 elsewhere", {}, 503, "the server answered the upgrade with HTTP 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.hub->Plan(c.plan);
    m.start(m.options(c.refuse ? m.hub->RefusingURL(c.refuse) : ""));
    m.skipBackoff(1);
    // What proves the second attempt differs: a second refusal at the refusing address, one
    // connection after a single planned refusal, or a second connection where the first was opened
    // and then failed.
    if (c.refuse) {
      ASSERT_TRUE(m.hub->WaitRefusals(2));
    } else if (c.plan.refuse) {
      ASSERT_TRUE(m.hub->WaitConnections(1));
      EXPECT_EQ(m.hub->Refusals(), 1);
    } else {
      ASSERT_TRUE(m.hub->WaitConnections(2));
    }
    bool logged = false;
    std::string lines;
    for (const std::string& l : m.log->Lines()) {
      // The reason is looked for in the log, since a failed attempt that is retried does not come
      // back from Run.
      logged |= l.find(c.err) != std::string::npos;
      lines += l + "\n";
    }
    EXPECT_TRUE(logged) << lines;
    // Only the second, ordinary connection is ever reported up.
    if (!c.refuse) {
      ASSERT_TRUE(testing::WaitUntil([&] { return !m.reported().empty(); }));
      EXPECT_EQ(m.reported(), std::vector<bool>{true});
    }
  }
}

TEST(HubConn, BackoffDoublesAndResetsAfterAWelcome) {
  Machine m;
  // Code 1000 is neither of the two closes that end the run, so each of these five connections
  // counts as a failed attempt.
  for (int i = 0; i < 5; ++i) m.hub->Plan(HubPlan{.answer = HubPlan::Answer::kClose, .close_code = 1000});
  m.start();
  // The bases 500 ms, 1 s, 2 s, 4 s and 8 s, each with the largest jitter of one fifth: 8 s sleeps
  // 9.6 s.
  const int64_t want_ms[] = {600, 1200, 2400, 4800, 9600};
  for (size_t i = 0; i < std::size(want_ms); ++i) {
    Duration d = m.backoffAfter(i + 1);
    EXPECT_EQ(d, milliseconds(want_ms[i])) << "attempt " << i + 1;
    m.clock.Advance(d);
  }
  // The five planned closes use up connections 1 to 5; the sixth is the first to be welcomed.
  ASSERT_TRUE(m.hub->WaitFrames([](const std::vector<HubFrame>& fs) {
    return !fs.empty() && fs.back().conn == 6 && fs.back().type == "caught_up";
  }));
  m.hub->Drop();
  // Without the reset after a welcome, the sixth wait would be longer than 600 ms.
  EXPECT_EQ(m.backoffAfter(6), milliseconds(600));
  std::vector<std::string> ins;
  for (const std::string& l : m.log->Lines()) {
    if (l.find("trying again") == std::string::npos) continue;
    // Picks the value between " in=" and the next space. The log holds the base without jitter,
    // which is why this list reads 500ms where the sleep took 600 ms.
    size_t at = l.find(" in=");
    ins.push_back(l.substr(at + 4, l.find(' ', at + 4) - at - 4));
  }
  EXPECT_EQ(ins, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "500ms"}));
}

TEST(HubConn, GiveUpAfterLongWithoutAWelcome) {
  Machine m;
  Options o = m.options(m.hub->RefusingURL(503));
  o.GiveUpAfter = seconds(3);
  m.start(std::move(o));
  m.skipBackoff(1);  // 0.6 s
  m.skipBackoff(2);  // 1.8 s
  m.skipBackoff(3);  // 4.2 s: the next attempt is past the give-up time
  ASSERT_TRUE(m.waitDone());
  // The refusals continue, so it is the give-up check that ends the run; the 503 by itself is
  // always retried.
  EXPECT_TRUE(Is(m.result.error(), kErrGaveUp));
  EXPECT_TRUE(m.log->Has("runner: the hub has not been reached for a long time; stopping"));
}

TEST(HubConn, TheHubsFirstFrameIsWaitedForAsLongAsTheSocketLives) {
  Machine m;
  m.hub->Plan(HubPlan{.answer = HubPlan::Answer::kSilent});
  m.start();
  ASSERT_TRUE(m.hub->WaitFrame("hello"));
  // The keep-alive's wait is the only one: the connection sets no limit
  // of its own on the welcome.
  auto pingNext = [&](int armed) {
    return testing::WaitUntil([&] {
      return m.counted.armed.load() >= armed && m.clock.Pending() == 1 && m.clock.NextIn() == kPingEvery;
    });
  };
  // Zero accepts whatever number of timers was armed so far; the count is then taken as the base
  // for the next step.
  ASSERT_TRUE(pingNext(0));
  const int armed = m.counted.armed.load();
  // Past the dial's 15 s, and a ping the hub answers: still waiting.
  m.clock.Advance(kPingEvery);
  // Two more timers must have been armed. Without the count, a check made at the wrong moment
  // could take the old 30 s sleep for the new one.
  ASSERT_TRUE(pingNext(armed + 2));  // the ping's answer window, then the next sleep
  EXPECT_EQ(m.retries(), 0u);
  EXPECT_EQ(m.hub->Connections(), 1);
  // The runner has a socket but no welcome, and only a welcome is reported as "up".
  EXPECT_TRUE(m.reported().empty());
  // A broken socket ends the wait; the runner dials again and is welcomed.
  m.hub->Drop();
  m.skipBackoff(1);
  ASSERT_TRUE(m.hub->WaitConnections(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return m.reported().size() == 1; }));
  EXPECT_EQ(m.reported(), std::vector<bool>{true});
}

TEST(HubConn, UnansweredPingClosesWith1001AndDialsAgain) {
  Machine m;
  m.hub->Plan(HubPlan{.stop_reading_after = 1});  // reads "caught_up", then nothing
  m.start();
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  auto nextIs = [&](Duration d) {
    // One pending timer of exactly this length tells which step the keep-alive is in: 30 s is the
    // sleep and 15 s the wait for the answer.
    return testing::WaitUntil([&] { return m.clock.Pending() == 1 && m.clock.NextIn() == d; });
  };
  ASSERT_TRUE(nextIs(kPingEvery));
  m.clock.Advance(kPingEvery);
  ASSERT_TRUE(nextIs(kPingAnswer));
  // The answer window starts before the ping leaves; let it reach the hub.
  ASSERT_TRUE(testing::WaitUntil([&] { return m.hub->UnreadBytes() > 0; }));
  m.clock.Advance(kPingAnswer);
  // The runner now closes; the hub reads again and sees why.
  ASSERT_TRUE(testing::WaitUntil([&] { return m.clock.Pending() == 1 && m.clock.NextIn() < kPingAnswer; }));
  // Time stands still here, so the 5 s allowed for the close cannot run out before the hub reads
  // it.
  m.hub->ResumeReading();
  ASSERT_TRUE(testing::WaitUntil([&] { return m.hub->MachineClose(1).has_value(); }));
  EXPECT_EQ(*m.hub->MachineClose(1), std::make_pair(1001, std::string("no answer to ping")));
  m.skipBackoff(1);
  ASSERT_TRUE(m.hub->WaitConnections(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return m.reported().size() == 3; }));
  // The lost connection is reported once, between the two welcomes.
  EXPECT_EQ(m.reported(), (std::vector<bool>{true, false, true}));
}

TEST(HubConn, AHubThatDropsTheConnectionIsDialledAgain) {
  Machine m;
  m.hub->Plan(HubPlan{.drop_after = 1});  // drops right after "caught_up"
  m.start();
  m.skipBackoff(1);
  ASSERT_TRUE(m.hub->WaitConnections(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return m.reported().size() == 3; }));
  EXPECT_EQ(m.reported(), (std::vector<bool>{true, false, true}));
  // Every connection starts with a hello of its own; nothing is resumed from the first.
  EXPECT_EQ(m.hub->FramesOfType("hello").size(), 2u);
}

// Numbers its readings, so a frame shows which call of Read it came from and a skipped or extra
// reading is visible.
struct CountingVitals : VitalsReader {
  std::atomic<int> reads{0};
  Result<RawJson> Read(const Context&, const std::map<std::string, int>&) override {
    int n = ++reads;
    return RawJson{R"({"reading":)" + std::to_string(n) + "}"};
  }
};

TEST(HubConn, VitalsGoStraightToTheOpenSocket) {
  Machine m;
  auto vitals = std::make_shared<CountingVitals>();
  Options o = m.options();
  o.Vitals = vitals;
  auto r_before = Runner::New(m.options());
  // This runner was never started and has no socket. The frame must vanish and not wait in the
  // outbox, where it would reach the hub later as a stale reading.
  r_before->sendNow("vitals", "", RawJson{"{}"});  // no connection: dropped
  EXPECT_EQ(r_before->outbox().size(), 0u);

  m.start(std::move(o));
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  // The hub reads "caught_up" before its writer has taken it out of the
  // outbox; from then on the outbox stays empty.
  ASSERT_TRUE(testing::WaitUntil([&] { return m.r->outbox().size() == 0; }));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return vitals->reads.load() == 1 && m.clock.NextIn() == seconds(1); }));
  m.clock.Advance(seconds(1));
  ASSERT_TRUE(m.hub->WaitFrame("vitals"));
  std::vector<HubFrame> v = m.hub->FramesOfType("vitals");
  ASSERT_EQ(v.size(), 1u);
  // The interval is in nanoseconds: 60000000000 is 60 s, the pace without any request from the
  // hub.
  EXPECT_EQ(v[0].data, R"({"reading":2,"every":60000000000})");  // the first reading only primes
  EXPECT_EQ(m.r->outbox().size(), 0u);
}

// Each reading carries what the trash holds at that moment.
TEST(HubConn, VitalsCarryTheTrashsBytes) {
  Machine m;
  auto vitals = std::make_shared<CountingVitals>();
  std::shared_ptr<StateStore> state = StateStore::Load("");
  state->putTrash("a", TrashItem{.thread = "t1", .bytes = 4096, .measured = true});
  state->putTrash("b", TrashItem{.thread = "t2", .bytes = 1000, .measured = true});
  Options o = m.options();
  o.Vitals = vitals;
  o.StateStore = state;
  m.start(std::move(o));
  // A reading is sent only once the connection is in place.
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return vitals->reads.load() == 1 && m.clock.NextIn() == seconds(1); }));
  m.clock.Advance(seconds(1));
  ASSERT_TRUE(m.hub->WaitFrame("vitals"));
  EXPECT_EQ(m.hub->FramesOfType("vitals")[0].data,
            R"({"reading":2,"every":60000000000,"varnel_trash":5096})");
}

// Follows the readings through two pace requests. The hub asks for more than it gets: an interval
// of 0.5 s becomes 1 s, and ten minutes become 120 s counted from the latest request.
TEST(HubConn, APaceFrameOpensAFastWindowOfAtMostTwoMinutes) {
  Machine m;
  auto vitals = std::make_shared<CountingVitals>();
  Options o = m.options();
  o.Vitals = vitals;
  std::atomic<int> paces{0};
  o.VitalsPace = [&](const Frame&) { ++paces; };
  m.start(std::move(o));
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return vitals->reads.load() == 1 && m.clock.NextIn() == seconds(1); }));
  m.clock.Advance(seconds(1));
  auto frames = [&](size_t n) {
    return testing::WaitUntil([&] { return m.hub->FramesOfType("vitals").size() >= n; });
  };
  auto asleepFor = [&](Duration d) { return testing::WaitUntil([&] { return m.clock.NextIn() == d; }); };
  ASSERT_TRUE(frames(1));

  // Half a second for ten minutes: a reading at once, then one a second.
  ASSERT_TRUE(m.hub->SendFrame("vitals_pace", "", R"({"every":500000000,"for":600000000000})"));
  // Arrives without the clock being moved, which shows that the request cuts short the 60 s sleep.
  ASSERT_TRUE(frames(2));
  for (size_t n = 3; n <= 5; ++n) {
    ASSERT_TRUE(asleepFor(seconds(1)));
    m.clock.Advance(seconds(1));
    ASSERT_TRUE(frames(n));
  }
  // A second pace frame during the window adds no reading; its interval
  // holds from the next reading on.
  ASSERT_TRUE(m.hub->SendFrame("vitals_pace", "", R"({"every":2000000000,"for":600000000000})"));
  ASSERT_TRUE(testing::WaitUntil([&] { return paces.load() == 2; }));
  // The clock stands still while the frame travels, so this is the moment the second window
  // begins, and the bounds at the end are measured from it.
  MonoTime second = m.clock.Now();
  // The second request neither wakes the loop nor changes the sleep under way: the remaining wait
  // is still the old 1 s, and 2 s shows only after the next reading.
  ASSERT_TRUE(asleepFor(seconds(1)));
  m.clock.Advance(seconds(1));
  ASSERT_TRUE(frames(6));
  ASSERT_TRUE(asleepFor(seconds(2)));
  std::vector<HubFrame> v = m.hub->FramesOfType("vitals");
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].data, R"({"reading":2,"every":60000000000})");
  EXPECT_EQ(v[1].data, R"({"reading":3,"every":1000000000})");
  // Frame six holds reading seven, since reading one was never sent.
  EXPECT_EQ(v[5].data, R"({"reading":7,"every":2000000000})");
  // The window ends 120 s after the second frame's arrival: time runs on
  // until a reading comes at the normal pace again.
  for (size_t n = 7;; ++n) {
    // Stops a window that never closes. At one reading every 2 s, 120 s give about 60 frames, well
    // below the limit.
    ASSERT_LT(n, 100u);
    ASSERT_TRUE(testing::WaitUntil([&] {
      // The clock moves on at each poll, also while a reading is on its way to the hub. The end is
      // therefore seen a little late, and the upper bound below leaves 10 s for that.
      m.clock.Advance(milliseconds(250));
      return m.hub->FramesOfType("vitals").size() >= n;
    }));
    std::string data = m.hub->FramesOfType("vitals")[n - 1].data;
    if (data.find(R"("every":60000000000)") != std::string::npos) break;
    ASSERT_NE(data.find(R"("every":2000000000)"), std::string::npos) << data;
  }
  EXPECT_GE(m.clock.Now() - second, seconds(120));
  EXPECT_LE(m.clock.Now() - second, seconds(130));
}

// Thousands of frames while the connection goes down at random points of
// the stream: the hub gets each exactly once, in order, and "caught_up"
// comes once per connection, behind what the outbox held at the welcome.
TEST(HubConn, NoFrameLostOrRepeatedAcrossReconnects) {
  auto hub = FakeHub::Start();
  std::atomic<int> ups{0};
  std::atomic<bool> up{false};
  Options o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Log = Logger::Memory();
  // No fake clock is set here, so the waits are kept to a few milliseconds; with dozens of
  // reconnects, normal back-offs would take far too long.
  o.MinBackoff = milliseconds(1);
  o.MaxBackoff = milliseconds(2);
  o.OnConnection = [&](bool is_up) {
    up = is_up;
    if (is_up) ++ups;
  };
  auto r = Runner::New(std::move(o));
  auto emitN = [&](int n) {
    r->emit("event", "t1", boost::json::value(boost::json::object{{"kind", "text"}, {"n", n}}));
  };
  constexpr int kHeld = 300;
  constexpr int kTotal = 4000;
  // Queued before Run starts, so the first connection finds a filled outbox.
  for (int i = 0; i < kHeld; ++i) emitN(i);

  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread run([&] { (void)r->Run(ctx); });
  int leaves = 0;
  // Leaves the connection that is up, whatever the writer is doing. The
  // socket is published just after "up" is reported, so Leaving is tried
  // until it took.
  auto leave = [&] {
    ASSERT_TRUE(testing::WaitUntil([&] { return up.load() && ups.load() > leaves; }));
    ++leaves;
    int before = ups.load();
    ASSERT_TRUE(testing::WaitUntil([&] {
      r->Leaving("update");
      return !up.load() || ups.load() != before;
    }));
    leaves = ups.load();
  };
  // The fixed seed repeats the same leaving points in every run; what varies is how far the writer
  // has got when each one comes.
  std::mt19937 rnd(7);
  std::uniform_int_distribution<int> gap(20, 300);
  int next_leave = kHeld + gap(rnd);
  for (int i = kHeld; i < kTotal; ++i) {
    emitN(i);
    if (i == next_leave) {
      leave();
      next_leave += gap(rnd);
    }
  }
  leave();  // the last connection is welcomed with every frame queued
  int last = leaves + 1;
  ASSERT_TRUE(hub->WaitFrames(
      [&](const std::vector<HubFrame>& fs) {
        return !fs.empty() && fs.back().conn == last && fs.back().type == "caught_up";
      },
      seconds(60)));
  // The runner is stopped and joined before the frames are examined, so it sends nothing more
  // while they are counted.
  ctx.Cancel();
  run.join();

  std::vector<HubFrame> fs = hub->Frames();
  int want = 0;
  std::map<int, int> caught_ups;
  for (const HubFrame& f : fs) {
    if (f.type == "caught_up") {
      ++caught_ups[f.conn];
      if (f.conn == 1) {
        // At least 300 and not exactly 300: the loop above may have queued more frames before the
        // first welcome came.
        EXPECT_GE(want, kHeld) << "the first caught_up came before the frames held";
      }
      continue;
    }
    if (f.type != "event") continue;
    // One comparison covers all three mistakes: after event 41 only 42 is accepted, so a lost,
    // repeated or swapped frame stops the test at that point.
    ASSERT_EQ(f.data, R"({"kind":"text","n":)" + std::to_string(want) + "}") << "connection " << f.conn;
    ++want;
  }
  EXPECT_EQ(want, kTotal);
  EXPECT_EQ(hub->Connections(), last);
  // Makes sure the run was broken often enough to mean something. With the largest gap of 300 the
  // loop still leaves at 600, 900 and so on to 3900, which is 12 times, and once more after it.
  EXPECT_GT(leaves, 10);
  // A connection left before its "caught_up" went out has no entry here and is accepted; only a
  // second one is an error. The last connection must have its own.
  for (const auto& [conn, n] : caught_ups) EXPECT_EQ(n, 1) << "connection " << conn;
  EXPECT_EQ(caught_ups.count(last), 1u);
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// Counts by the request's id, so a repeated answer shows as 2.
int responsesTo(FakeHub& hub, const std::string& id) {
  int n = 0;
  for (const HubFrame& f : hub.FramesOfType("response")) n += f.id == id;
  return n;
}

// An answer finished while another connection is up must go out there, and only once. The handler
// is held on a latch, so the test decides on which connection the answer is produced.
TEST(HubConn, AnAnswerWaitsInTheOutboxAcrossAReconnect) {
  Machine m;
  Latch entered, release;
  Options o = m.options();
  o.Handlers["remote_status"] = [&](const Context&, const Ask&) {
    entered.Close();
    (void)release.Wait(Context::Background());
    return Done();
  };
  m.start(std::move(o));
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  ASSERT_TRUE(m.hub->SendFrame("request", "t1", R"({"kind":"remote_status"})", "q1"));
  // The handler is now running, so the drop hits a request that was accepted and not yet answered.
  ASSERT_TRUE(entered.Wait(Context::Background()));
  m.hub->Drop();
  m.skipBackoff(1);
  ASSERT_TRUE(m.hub->WaitFrames([](const std::vector<HubFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(),
                       [](const HubFrame& f) { return f.conn == 2 && f.type == "caught_up"; });
  }));
  // Released only after the second connection is complete, which is why the answer can be expected
  // on connection 2.
  release.Close();
  ASSERT_TRUE(m.hub->WaitFrames([](const std::vector<HubFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(), [](const HubFrame& f) { return f.type == "response"; });
  }));
  // A third connection replays nothing already delivered.
  m.hub->Drop();
  m.skipBackoff(2);
  // "caught_up" comes behind what the outbox held, so anything sent again would have arrived by
  // now.
  ASSERT_TRUE(m.hub->WaitFrames([](const std::vector<HubFrame>& fs) {
    return std::any_of(fs.begin(), fs.end(),
                       [](const HubFrame& f) { return f.conn == 3 && f.type == "caught_up"; });
  }));
  EXPECT_EQ(responsesTo(*m.hub, "q1"), 1);
  EXPECT_EQ(m.hub->FramesOfType("response")[0].conn, 2);
  // A handler that is done without a result still answers, with an empty object.
  EXPECT_EQ(m.hub->FramesOfType("response")[0].data, R"({"data":{}})");
}

// Sends one damaged frame between good ones and checks that the rest still reach their callbacks
// over the same connection.
TEST(HubConn, FramesThatDoNotReadAndOtherMachineFrames) {
  Machine m;
  m.hub->Plan(HubPlan{.welcome_extra = R"("open_to_others":true)"});  // no "lent": the mark stays
  std::vector<std::string> seen;
  std::mutex seen_mu;
  struct Terms : Terminals {
    std::function<void(std::string)> note;
    // The key is the frame's thread field as it was sent, here "t1:1", so the note for a resize
    // reads "t1:1:resize".
    void input(const std::string& key, const TerminalInput& in) override { note(key + ":" + in.op); }
    void closeWhere(const std::function<bool(const std::string&, const std::string&)>&) override {}
    void closeAll() override {}
  };
  auto terms = std::make_shared<Terms>();
  terms->note = [&](std::string s) {
    std::lock_guard lock(seen_mu);
    seen.push_back(std::move(s));
  };
  Options o = m.options();
  o.Terms = terms;
  o.VitalsPace = [&](const Frame& f) {
    std::lock_guard lock(seen_mu);
    seen.push_back("pace:" + f.data.text);
  };
  o.Commands = [&](Host&, const Context&, const Frame& f) {
    std::lock_guard lock(seen_mu);
    seen.push_back(f.type + ":" + f.data.text);
  };
  m.start(std::move(o));
  ASSERT_TRUE(m.hub->WaitFrame("caught_up"));
  EXPECT_FALSE(m.r->notLent());
  // Half a surrogate pair is read as U+FFFD: the message is acknowledged.
  ASSERT_TRUE(m.hub->Send(
      R"({"type":"send","thread_id":"t1","user_id":"user-1","data":{"turn":"a1","text":"cut \ud83d"}})"));
  ASSERT_TRUE(m.hub->WaitFrame("turn_received"));
  // A frame that still does not read is logged with its type and dropped.
  ASSERT_TRUE(m.hub->Send(R"({"type":"request","id":"x","data":{"kind":)"));
  // Sent after the unreadable frame on purpose: its arrival shows that the read loop went on.
  ASSERT_TRUE(m.hub->SendFrame("terminal", "t1:1", R"({"op":"resize","cols":80,"rows":20})"));
  ASSERT_TRUE(m.hub->SendFrame("vitals_pace", "", R"({"every":1,"for":10})"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(seen_mu);
    return seen.size() == 3;
  }));
  std::lock_guard lock(seen_mu);
  // Sorted so that the check does not depend on the order in which the three callbacks ran.
  std::sort(seen.begin(), seen.end());
  // The "send" text still holds the escape as it was sent: the callback is given the frame's raw
  // data, not a decoded copy.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(pace:{"every":1,"for":10})",
                                            R"(send:{"turn":"a1","text":"cut \ud83d"})", "t1:1:resize"}));
  EXPECT_TRUE(m.log->Has("runner: a frame from the hub could not be read; it was dropped"));
  bool typed = false;
  for (const std::string& l : m.log->Lines())
    typed |= l.find("could not be read") != std::string::npos && l.find("type=request") != std::string::npos;
  // The type is still found although the JSON breaks off, because the log takes it from the raw
  // text and not from a parsed frame.
  EXPECT_TRUE(typed);
}

}  // namespace
}  // namespace varnel::runner
