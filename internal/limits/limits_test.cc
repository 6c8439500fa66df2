/*
 * Checks the pauses, the loop's waits, the sharing of reads and the spending of resets by running
 * a Service against scripted readers and a clock that the tests advance. Fixture builds the
 * Service on a fresh MemStore, and each test then sets answers or failures on FakeReaders, moves
 * the clock and compares what is shown with how often the vendor was asked. Tests of concurrency
 * park one thread inside ReadPlan with hold, wait for in_plan, act from another thread, and must
 * clear hold before they join.
 */
#include "internal/limits/limits.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::limits {
namespace {

namespace claude = agent::claude;

// Plan readers that answer what the test sets, count their calls and can
// hold a plan read until released.
class FakeReaders : public Readers {
 public:
  // One pass costs two plan reads with these targets. The second has no account name, and ReadOne
  // is given it in the same form.
  std::vector<Target> targets{{"claude", "a"}, {"codex", ""}};
  double percent = 10;
  std::optional<Error> plan_fails;
  std::optional<Error> grants_fail;
  std::optional<Error> spend_fails;
  std::string next_grant = "g1";
  // Atomic because the loop's thread and request threads raise them while the test reads them.
  // passes counts calls of Targets, so a read of a single login through ReadOne leaves it alone.
  std::atomic<int> plans{0}, grant_reads{0}, passes{0};
  std::atomic<bool> hold{false}, in_plan{false};
  // Grant and key of the last spend that succeeded, joined as "g1/K-1". A failed spend leaves it
  // as it was.
  std::string spent_key;

  std::vector<Target> Targets(const Context&) override {
    ++passes;
    return targets;
  }
  // key_folder differs for each provider and account, so two logins never wait for each other's
  // store lock or share a record.
  Result<Login> Resolve(const std::string& provider, const std::string& account) override {
    if (provider == "gone") return Fail(Error("Claude Code is not installed on this device."));
    return Login{.key_folder = "/logins/" + provider + "/" + account};
  }
  // Counts the call before it holds, so a parked read is already in plans. A cancelled context
  // ends the hold but not with an error: the set answer still follows.
  Result<PlanRead> ReadPlan(const Context& ctx, const Login&) override {
    ++plans;
    in_plan = true;
    while (hold && !ctx.Done()) std::this_thread::yield();
    in_plan = false;
    if (plan_fails) return Fail(*plan_fails);
    // The e-mail here differs from the one EmailOrg gives, so a test can tell which source a
    // reading used. Extras stay empty, which means that reset credits in a Claude reading can only
    // come from ResetGrants.
    return PlanRead{.limits = {{.kind = "five_hour", .percent = percent, .active = true}},
                    .extras = std::nullopt,
                    .email = "p@x"};
  }
  std::pair<std::string, std::string> EmailOrg(const Login&) override { return {"me@x", "org1"}; }
  Result<claude::Grants> ResetGrants(const Context&, const Login&) override {
    ++grant_reads;
    if (grants_fail) return Fail(*grants_fail);
    return claude::Grants{.Credits = agent::ResetCredits{.available = 2, .next_expires_at = ""},
                          .Next = next_grant};
  }
  Result<std::string> SpendClaude(const Context&, const Login&, const std::string& grant,
                                  const std::string& key) override {
    if (spend_fails) return Fail(*spend_fails);
    spent_key = grant + "/" + key;
    return std::string("reset");
  }
  Result<std::string> SpendCodex(const Context&, const Login&, const std::string&) override {
    return std::string("reset");
  }
};

struct Fixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<FakeReaders> readers = std::make_shared<FakeReaders>();
  // 0 gives pauses without jitter, 1 the full extra tenth. Atomic because the Service may draw on
  // another thread than the test's.
  std::atomic<double> draw{0};
  std::atomic<int> frames{0};
  // Declared last and so destroyed first: the callbacks given to the Service use draw and frames
  // through this.
  std::unique_ptr<Service> svc;
  // Replaces the Service and its store, so earlier records are gone, while the clock, the readers
  // and their counts carry on. A zero pace picks the default of 5 minutes.
  void make(Duration every = Duration::zero(), bool off = false) {
    svc = std::make_unique<Service>(ServiceOptions{
        .store = std::make_shared<MemStore>(),
        .readers = readers,
        .clock = &clock,
        .random = [this] { return draw.load(); },
        .every = every,
        .no_limits = off,
        .emit = [this](const Limits&) { ++frames; },
    });
  }
  void SetUp() override { make(); }
  LimitReading one(Why why, const std::string& provider = "claude", const std::string& account = "a") {
    return svc->ReadOne(Context::Background(), provider, account, why);
  }
  static link::Request ask(std::string kind, std::string limits = "", std::string reset = "") {
    link::Request r;
    r.kind = std::move(kind);
    r.limits = RawJson{std::move(limits)};
    r.reset = RawJson{std::move(reset)};
    return r;
  }
};

TEST(Backoff, DoublesFromItsBaseUpToItsMostWithATenthOfJitter) {
  EXPECT_EQ(Backoff(1, minutes(1), minutes(30), 0), minutes(1));
  EXPECT_EQ(Backoff(1, minutes(1), minutes(30), 1), seconds(66));
  EXPECT_EQ(Backoff(3, minutes(1), minutes(30), 0), minutes(4));
  // Five doublings of 1 min give 32 min, cut to the most of 30.
  EXPECT_EQ(Backoff(6, minutes(1), minutes(30), 0), minutes(30));
  // Jitter is added after the cut, so a pause may pass the most by a tenth: 30 + 3 min.
  EXPECT_EQ(Backoff(6, minutes(1), minutes(30), 1), minutes(33));
  // 39 doublings must end at the most and not overflow the duration.
  EXPECT_EQ(Backoff(40, minutes(5), minutes(60), 0), minutes(60));
  // A Retry-After of 5 s is raised to 30 s and one of 5 h lowered to 2 h, while 7 min lies between
  // them and is kept as it is.
  EXPECT_EQ(SlowDownPause(claude::slowDown(claude::kErrReadsSlowDown, seconds(5)), 1, 0), seconds(30));
  EXPECT_EQ(SlowDownPause(claude::slowDown(claude::kErrResetsSlowDown, hours(5)), 1, 0), hours(2));
  EXPECT_EQ(SlowDownPause(claude::slowDown(claude::kErrReadsSlowDown, minutes(7)), 1, 0), minutes(7));
  // Without a Retry-After the count decides: 5 min doubled once.
  EXPECT_EQ(SlowDownPause(claude::kErrReadsSlowDown, 2, 0), minutes(10));
  EXPECT_EQ(SlowDownPause(Error("other"), 1, 1), minutes(5) + seconds(30));
}

// After the 3 s start, a quiet pass doubles the wait from 5 min up to 20 min, and a change brings
// it back to 5. The fourth pass sees the change, so the fifth wait is 5 min, followed by 10 and
// 20.
TEST_F(Fixture, TheLoopComesAt3sThen10ThenEvery20MinutesAndSoonerAfterAChange) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([this, c = ctx] { svc->Loop(c); });
  std::vector<Duration> waits;
  for (int i = 0; i < 7; ++i) {
    // The loop must be asleep on the clock before NextIn is read or the clock is moved; otherwise
    // the wait noted would be missing or belong to another pass.
    ASSERT_TRUE(clock.WaitForPending(1));
    waits.push_back(clock.NextIn());
    // Set while the loop sleeps and before the clock moves on, so the plain double is not written
    // during a read and the pass about to wake sees it.
    if (i == 3) readers->percent = 55;  // the fourth pass reads a change
    // The seventh wait is noted but not run out, which leaves exactly six passes when the loop is
    // cancelled.
    if (i < 6) clock.Advance(clock.NextIn());
  }
  cancel();
  loop.join();
  EXPECT_EQ(waits, (std::vector<Duration>{seconds(3), minutes(10), minutes(20), minutes(20), minutes(5),
                                          minutes(10), minutes(20)}));
  EXPECT_EQ(readers->passes, 6);
  EXPECT_EQ(readers->plans, 12);  // every pass finds both logins due
  // A frame goes out for each pass, also for those that found nothing new.
  EXPECT_EQ(frames, 6);
}

// The start is the pace itself when that is below 3 s. Doubling from 1 s passes 20 min at the
// twelfth wait (2048 s against 1200 s), so fourteen waits are enough to reach the cap.
TEST_F(Fixture, AShortPaceStartsSoonerAndNeverWaitsBeyond20Minutes) {
  make(seconds(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([this, c = ctx] { svc->Loop(c); });
  std::vector<Duration> waits;
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(clock.WaitForPending(1));
    waits.push_back(clock.NextIn());
    clock.Advance(clock.NextIn());
  }
  cancel();
  loop.join();
  EXPECT_EQ(waits.front(), seconds(1));
  EXPECT_EQ(waits[1], seconds(2));
  EXPECT_EQ(waits.back(), minutes(20));
}

TEST_F(Fixture, ANegativePaceRunsNoLoopButRequestsStillRead) {
  make(Duration(-1));
  // Runs on the test's own thread, so a loop that did start would hang the test here.
  svc->Loop(Context::Background());  // returns at once
  EXPECT_EQ(readers->passes, 0);
  link::Response r = svc->Read(Context::Background(), ask("limits_read"));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(readers->passes, 1);
}

// Age counts from the last try, whatever its reason. The asked read at 240 s starts the count
// anew, so 10 s later another asked read is too early, while a reset's read goes ahead at any age.
TEST_F(Fixture, ReadsAreDueByTheirReasonsInterval) {
  EXPECT_EQ(one(Why::kLoop).error, "");
  EXPECT_EQ(readers->plans, 1);
  clock.Advance(minutes(4));
  (void)one(Why::kLoop);  // 240 s is below the loop's 270 s
  EXPECT_EQ(readers->plans, 1);
  (void)one(Why::kAsked);  // a person's read wants 60 s
  EXPECT_EQ(readers->plans, 2);
  clock.Advance(seconds(10));
  (void)one(Why::kAsked);
  EXPECT_EQ(readers->plans, 2);
  (void)one(Why::kReset);
  EXPECT_EQ(readers->plans, 3);
}

TEST_F(Fixture, FailuresAfterAGoodReadingPauseAndShowTheLastReading) {
  LimitReading first = one(Why::kAsked);
  ASSERT_EQ(first.limits.size(), 1u);
  EXPECT_EQ(first.email, "me@x");
  EXPECT_EQ(first.org, "org1");
  // These come from ResetGrants, as the plan read itself carried no extras.
  ASSERT_TRUE(first.extras && first.extras->reset_credits);
  EXPECT_EQ(first.extras->reset_credits->available, 2);
  EXPECT_TRUE(first.resettable);
  readers->plan_fails = Error("Claude Code did not answer.");
  draw = 1;
  clock.Advance(minutes(2));
  const WallTime failed_at = clock.Wall();
  LimitReading r = one(Why::kAsked);
  // The failure is not shown as an error because a good reading exists; limits and time stay those
  // of the last success.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.limits, first.limits);
  EXPECT_EQ(r.at, first.at);
  // First failure: 1 min plus a tenth, as draw is 1. The 65 s that follow are beyond the 60 s
  // interval of an asked read but within this pause, so the pause alone holds that read back.
  EXPECT_EQ(r.paused_until, failed_at + seconds(66));
  // Paused: neither the loop nor a person reads it, a reset does.
  clock.Advance(seconds(65));
  (void)one(Why::kAsked);
  EXPECT_EQ(readers->plans, 2);
  (void)one(Why::kReset);
  EXPECT_EQ(readers->plans, 3);
  // Five more failures reach the most, 30 min (33 with all the jitter).
  for (int i = 0; i < 4; ++i) (void)one(Why::kReset);
  const WallTime sixth = clock.Wall();
  r = one(Why::kReset);
  EXPECT_EQ(r.paused_until, sixth + minutes(33));
  // One success clears the pause at once, however many failures came before it.
  readers->plan_fails.reset();
  r = one(Why::kReset);
  EXPECT_EQ(r.paused_until, WallTime{});
  EXPECT_EQ(r.limits.front().percent, 10);
}

// With no good reading to fall back on, the error is shown with the time of the try and no pause
// is set. The next asked read then waits only for its 60 s, which the 61 s below satisfy.
TEST_F(Fixture, ALoginNeverReadShowsWhyWithTheTime) {
  readers->plan_fails = Error("This login reported no plan limits.");
  const WallTime at = clock.Wall();
  LimitReading r = one(Why::kAsked, "codex", "");
  EXPECT_EQ(r.error, "This login reported no plan limits.");
  EXPECT_EQ(r.at, at);
  EXPECT_EQ(r.paused_until, WallTime{});  // no pause without a good reading
  clock.Advance(seconds(61));
  (void)one(Why::kAsked, "codex", "");
  EXPECT_EQ(readers->plans, 2);
  // A login that cannot be resolved still gives a reading, with the program's sentence as its
  // error.
  EXPECT_EQ(one(Why::kLoop, "gone", "x").error, "Claude Code is not installed on this device.");
}

TEST_F(Fixture, BankedResetsBackOffAfterASlowDownAndNoteWhatThePersonMustDo) {
  (void)one(Why::kAsked);
  EXPECT_EQ(readers->grant_reads, 1);
  readers->grants_fail = claude::slowDown(claude::kErrReadsSlowDown, seconds(5));
  // Long enough to make both the plan and the banked resets due again, and the second time also to
  // outlast the 30 s pause.
  clock.Advance(minutes(6));
  const WallTime at = clock.Wall();
  LimitReading r = one(Why::kAsked);
  EXPECT_EQ(r.resets_paused_until, at + seconds(30));
  ASSERT_TRUE(r.extras && r.extras->reset_credits);  // the earlier grants stay
  // Unlike a slow-down, a needed sign-in drops the earlier grants: the note tells the person what
  // to do, and nothing can be spent.
  readers->grants_fail = claude::kErrSignInAgain;
  clock.Advance(minutes(6));
  r = one(Why::kAsked);
  EXPECT_EQ(r.resets_note, claude::kErrSignInAgain.message());
  EXPECT_FALSE(r.resettable);
  EXPECT_FALSE(r.extras.has_value());
}

TEST_F(Fixture, TwoReadsOfAllShareOnePass) {
  readers->hold = true;
  link::Response a, b;
  std::thread first([&] { a = svc->Read(Context::Background(), ask("limits_read")); });
  ASSERT_TRUE(testing::WaitUntil([&] { return readers->in_plan.load(); }));
  std::thread second([&] { b = svc->Read(Context::Background(), ask("limits_read", "{}")); });
  // The hold may end only once the second request is waiting. Released earlier, the first pass
  // could finish and the second request would start one of its own.
  ASSERT_TRUE(testing::WaitUntil([&] { return svc->Waiters() == 1; }));
  readers->hold = false;
  first.join();
  second.join();
  EXPECT_EQ(readers->passes, 1);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.data.text, b.data.text);
  Result<Limits> got = DecodeJson<Limits>(a.data.text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->readings.size(), 2u);
  EXPECT_EQ(got->readings[1].provider, "codex");
  EXPECT_EQ(frames, 1);
}

TEST_F(Fixture, OneLoginsReadPatchesTheLastPass) {
  (void)svc->ReadLimits(Context::Background(), Why::kLoop);
  readers->percent = 80;
  clock.Advance(minutes(2));
  // Only the named login is read and answered, though the pass before covered both. The 2 min make
  // it due for an asked read.
  link::Response r = svc->Read(Context::Background(), ask("limits_read", R"({"provider":"codex"})"));
  Result<Limits> got = DecodeJson<Limits>(r.data.text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->readings.size(), 1u);
  EXPECT_EQ(got->readings[0].limits.at(0).percent, 80);
  // One frame from the pass and one from the single read, so the hub also learns of a patched
  // reading.
  EXPECT_EQ(frames, 2);
}

TEST_F(Fixture, AResetIsCheckedSpentAndReadAgainEvenWhilePaused) {
  (void)one(Why::kAsked);
  readers->plan_fails = Error("no");
  clock.Advance(minutes(2));
  ASSERT_NE(one(Why::kAsked).paused_until, WallTime{});
  readers->plan_fails.reset();
  // A key with a dot, a key of 65 characters and an array in place of an object all get the same
  // sentence, before anything is spent.
  for (const std::string& bad : std::vector<std::string>{
           R"({"provider":"claude","key":"a.b"})",
           R"({"provider":"claude","key":")" + std::string(65, 'k') + "\"}", "", "[1]"}) {
    EXPECT_EQ(svc->Reset(Context::Background(), ask("limits_reset", "", bad)).error,
              "The reset could not be read.")
        << bad;
  }
  // Taken while the login is paused: the reset must add exactly one plan read in spite of that
  // pause.
  const int plans = readers->plans;
  link::Response r = svc->Reset(
      Context::Background(), ask("limits_reset", "", R"({"provider":"claude","account":"a","key":"K-1"})"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(readers->spent_key, "g1/K-1");
  EXPECT_EQ(readers->plans, plans + 1);
  Result<LimitsResetDone> done = DecodeJson<LimitsResetDone>(r.data.text);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "reset");
  ASSERT_TRUE(done->reading);
  EXPECT_EQ(done->reading->paused_until, WallTime{});
  // Nothing to spend; a vendor's slow-down pauses banked-reset reads.
  readers->next_grant = "";
  r = svc->Reset(Context::Background(),
                 ask("limits_reset", "", R"({"provider":"claude","account":"a","key":"K-2"})"));
  // Having no grant to spend is an outcome in the answer, not an error.
  EXPECT_NE(r.data.text.find("\"no_credit\""), std::string::npos) << r.data.text;
  readers->next_grant = "g2";
  readers->spend_fails = claude::slowDown(claude::kErrResetsSlowDown, minutes(3));
  const WallTime at = clock.Wall();
  r = svc->Reset(Context::Background(),
                 ask("limits_reset", "", R"({"provider":"claude","account":"a","key":"K-3"})"));
  EXPECT_EQ(r.error, "Claude is limiting resets right now. Try again soon.");
  // The refused spend left its pause in the login's record, where a later read finds it. Its 3 min
  // lie between 30 s and 2 h and are taken unchanged.
  EXPECT_EQ(one(Why::kLoop).resets_paused_until, at + minutes(3));
  EXPECT_EQ(
      svc->Reset(Context::Background(), ask("limits_reset", "", R"({"provider":"gemini","key":"k"})")).error,
      "Varnel cannot spend this agent's resets.");
}

TEST_F(Fixture, LimitsOffRefusesBothRequests) {
  make(Duration::zero(), true);
  const std::string off =
      "This Varnel build does not read this device's logins. Start it with VARNEL_READ_LOGINS=1 to let it.";
  EXPECT_EQ(svc->Read(Context::Background(), ask("limits_read")).error, off);
  EXPECT_EQ(
      svc->Reset(Context::Background(), ask("limits_reset", "", R"({"provider":"claude","key":"k"})")).error,
      off);
  // Both requests were refused before the logins were even listed.
  EXPECT_EQ(readers->passes, 0);
}

TEST_F(Fixture, AResetWaitingForAnotherEndsWithItsContext) {
  readers->hold = true;
  std::thread first([&] {
    (void)svc->Reset(Context::Background(),
                     ask("limits_reset", "", R"({"provider":"claude","account":"a","key":"k"})"));
  });
  // The first reset has been spent and is now in the plan read that follows. It still counts as
  // running, so a second one has to wait.
  ASSERT_TRUE(testing::WaitUntil([&] { return readers->in_plan.load(); }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled beforehand, so the second reset gives up without depending on timing.
  cancel();
  EXPECT_EQ(
      svc->Reset(ctx, ask("limits_reset", "", R"({"provider":"claude","account":"a","key":"k2"})")).error,
      "Another reset is still being spent on this device; try again in a moment.");
  readers->hold = false;
  first.join();
}

TEST_F(Fixture, PausesHoldWhileTheRecordCannotBeWritten) {
  const std::string dir = testing::MakeTempDir("share");
  Result<std::shared_ptr<FileStore>> store = FileStore::Open(dir, &clock, Logger::Memory());
  ASSERT_TRUE(store);
  svc = std::make_unique<Service>(ServiceOptions{.store = *store,
                                                 .readers = readers,
                                                 .clock = &clock,
                                                 .random = [this] { return draw.load(); },
                                                 .every = Duration::zero(),
                                                 .no_limits = false,
                                                 .emit = {}});
  // A folder in the record's place: no record is ever written over it.
  ASSERT_EQ(::mkdir((dir + "/" + ShareKey("claude", "/logins/claude/a") + ".json").c_str(), 0700), 0);
  ASSERT_EQ(one(Why::kAsked).limits.size(), 1u);
  readers->plan_fails = Error("Claude Code did not answer.");
  (void)one(Why::kReset);
  const WallTime failed = clock.Wall();
  // Two minutes, 1 min doubled once, show that the first failure was remembered although no file
  // holds it.
  EXPECT_EQ(one(Why::kReset).paused_until, failed + minutes(2));  // the second failure in a row
  EXPECT_EQ(readers->plans, 3);
  // Due for a person's read by its 60 s, but still paused: the vendor is
  // not asked again, and the last good reading is shown.
  clock.Advance(seconds(90));
  // 90 s lie past the 60 s interval but within the 120 s pause.
  LimitReading r = one(Why::kAsked);
  EXPECT_EQ(readers->plans, 3);
  EXPECT_EQ(r.paused_until, failed + minutes(2));
  EXPECT_EQ(r.limits.size(), 1u);
}

TEST_F(Fixture, ACancelledRequestStopsWaitingOnAHeldLogin) {
  readers->hold = true;
  std::thread first([&] { (void)one(Why::kAsked); });
  ASSERT_TRUE(testing::WaitUntil([&] { return readers->in_plan.load(); }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  link::Response r;
  std::thread asking(
      [&, c = ctx] { r = svc->Read(c, ask("limits_read", R"({"provider":"claude","account":"a"})")); });
  // May come before or after the request starts to wait for the login's lock; both ways end in the
  // same sentence.
  cancel();
  asking.join();  // while the first read still holds the login
  Result<Limits> got = DecodeJson<Limits>(r.data.text);
  ASSERT_TRUE(got) << r.error;
  ASSERT_EQ(got->readings.size(), 1u);
  EXPECT_EQ(got->readings[0].error,
            "Another Varnel app on this device is reading this login; try again in a moment.");
  // The cancelled request never reached the vendor; the one plan read is the held one.
  EXPECT_EQ(readers->plans, 1);
  readers->hold = false;
  first.join();
}

// 10.01 and 10.04 must compare equal and 10.2 must not, so tiny drifts do not bring the loop back
// to its short wait. The time of the reading is left out as well, or each new read would count as
// a change.
TEST(Signature, ChangesWithWhatThePersonSees) {
  LimitReading r{.provider = "claude", .account = "a"};
  r.limits = {{.kind = "five_hour", .percent = 10.01, .resets_at = "t"}};
  const std::string base = Signature({r});
  LimitReading same = r;
  same.limits[0].percent = 10.04;
  same.at = WallTime(seconds(9));
  EXPECT_EQ(Signature({same}), base);
  LimitReading other = r;
  other.limits[0].percent = 10.2;
  EXPECT_NE(Signature({other}), base);
  other = r;
  other.extras =
      agent::PlanExtras{.extra_usage = std::nullopt, .reset_credits = agent::ResetCredits{.available = 1}};
  EXPECT_NE(Signature({other}), base);
  other = r;
  other.error = "x";
  EXPECT_NE(Signature({other}), base);
}

}  // namespace
}  // namespace varnel::limits
