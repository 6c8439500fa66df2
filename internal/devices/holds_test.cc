/*
 * Checks the control's rules for taking, yielding, ending and barring, and the file that carries
 * blocks from one control to the next. Time comes from a fake clock, so a 180 s lapse or a 600 s
 * block is reached by advancing it, not by sleeping. Tests on the fixture's control build on the
 * holds their earlier steps leave, so the order of statements matters. The file tests make several
 * controls over one path, each acting as a new start of the program.
 */
#include "internal/devices/holds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/record.h"

namespace varnel::devices {
namespace {

// Both leave person empty, so personKey() falls back to the user id and the party keys are p:u-ada
// and p:u-bo. Where end needs the computer's owner, the tests pass u-ada.
const party kAda{.userID = "u-ada", .name = "Ada", .person = "", .session = "", .sessionTitle = ""};
const party kBo{.userID = "u-bo", .name = "Bo"};
party agentOf(const party& p, std::string session, std::string title = "") {
  party a = p;
  a.agent = true;
  a.session = std::move(session);
  a.sessionTitle = std::move(title);
  return a;
}

// The clock comes before the control, which keeps only a reference to it; members are built in
// this order and destroyed in reverse.
struct HoldsTest : ::testing::Test {
  FakeClock clock;
  control c{clock};
  const std::string D = "ios:A";
};

// The take rules, each from a fresh control: who held the device and how
// long ago they last touched it, then who asks.
TEST_F(HoldsTest, TakeRules) {
  struct Case {
    const char* name;
    std::optional<party> holder;
    Duration idle;
    party asker;
    bool takeOver;
    std::string want;         // "" succeeds
    std::string holderAfter;  // party key holding after
  };
  const party adaAgent = agentOf(kAda, "t1", "Fix login");
  const std::string inUseAda =
      "devices: this device is in use by Ada; you may watch it, or take it over from the Device panel";
  // Rows sit on either side of a limit: with kIdle at 180 s a touch 179 s ago keeps the hold and
  // one 181 s ago does not; with kYield at 2 s the agent is refused after 1 s and served after 3
  // s. A person beside their own agent succeeds, yet the agent stays the holder.
  const std::vector<Case> cases = {
      {"free", std::nullopt, {}, kBo, false, "", "p:u-bo"},
      {"touched 179 s ago stands", kAda, seconds(179), kBo, false, inUseAda, "p:u-ada"},
      {"touched 181 s ago lapses", kAda, seconds(181), kBo, false, "", "p:u-bo"},
      {"take-over", kAda, seconds(1), kBo, true, "", "p:u-bo"},
      {"holder again", kAda, seconds(1), kAda, false, "", "p:u-ada"},
      {"person beside their agent", adaAgent, seconds(1), kAda, false, "", "a:u-ada:t1"},
      {"agent within 2 s of its person", kAda, seconds(1), adaAgent, false, std::string(kErrPersonUsing),
       "p:u-ada"},
      {"agent after 2 s takes its person's hold", kAda, seconds(3), adaAgent, false, "", "a:u-ada:t1"},
      {"second agent session of one person", adaAgent, seconds(1), agentOf(kAda, "t2"), false,
       "devices: this device is in use by the agent of Ada (session “Fix login”); you may watch it, or take it "
       "over from the Device panel",
       "a:u-ada:t1"},
      {"another person's agent hides its session", adaAgent, seconds(1), kBo, false,
       "devices: this device is in use by the agent of Ada (an agent session); you may watch it, or take it over "
       "from the Device panel",
       "a:u-ada:t1"},
  };
  for (const Case& tc : cases) {
    FakeClock fc;
    control ctl(fc);
    if (tc.holder) {
      ASSERT_TRUE(ctl.take(D, false, *tc.holder)) << tc.name;
    }
    fc.Advance(tc.idle);
    InUseError in_use;
    // Agents also go through take here, not takeAgent, so the refusal over a person's recent touch
    // comes back at once instead of after polling.
    Status st = ctl.take(D, tc.takeOver, tc.asker, &in_use);
    EXPECT_EQ(ErrText(st), tc.want) << tc.name;
    // The texts that name a holder contain "in use"; kErrPersonUsing does not, so its row skips
    // the holder checks.
    if (!st && tc.want.find("in use") != std::string::npos) {
      EXPECT_TRUE(Is(st.error(), kErrInUse)) << tc.name;
      EXPECT_EQ(in_use.Holder.user_id, "u-ada") << tc.name;
      EXPECT_EQ(in_use.Holder.session.empty(), tc.asker.personKey() != "u-ada") << tc.name;
    }
    auto h = ctl.all();
    ASSERT_TRUE(h.contains(D)) << tc.name;
    EXPECT_EQ(h[D].agent ? "a:" + h[D].person + ":" + h[D].session : "p:" + h[D].person, tc.holderAfter)
        << tc.name;
  }
}

TEST_F(HoldsTest, AnAgentWaitsForItsPersonAndGivesUpAt15s) {
  const party agent = agentOf(kAda, "t1");
  ASSERT_TRUE(c.take(D, false, kAda));
  clock.Advance(seconds(1));
  // Waits while the person touched within 2 s, polling every 200 ms, then
  // takes the hold over with the person's last touch carried.
  Status st;
  std::thread t([&] { st = c.takeAgent(Context::Background(), D, agent); });
  // The person touched at 0 s and the agent starts at 1 s, so five polls of 200 ms bring the clock
  // to 2 s. The agent takes then: a touch exactly 2 s old no longer holds it back.
  for (int i = 0; i < 5; ++i) {
    // The agent must be asleep before the clock moves, or its wait would start from the later time
    // and the count of polls would be off.
    ASSERT_TRUE(clock.WaitForPending(1));
    EXPECT_EQ(clock.NextIn(), milliseconds(200));
    clock.Advance(milliseconds(200));
  }
  t.join();
  EXPECT_TRUE(st) << ErrText(st);
  EXPECT_TRUE(c.holder(D)->agent);

  // A person who keeps touching for 15 s makes the agent give up.
  ASSERT_TRUE(c.take(D, false, kAda));  // beside their agent: the agent keeps it
  std::thread t2([&] { st = c.takeAgent(Context::Background(), D, agent); });
  // 15 s is 75 polls of 200 ms, so 76 rounds pass the limit; the loop breaks early once no sleeper
  // appears. Each round touches before it advances, so the agent finds a touch about 200 ms old at
  // each poll.
  for (int i = 0; i < 76; ++i) {
    if (!clock.WaitForPending(1, seconds(5))) break;
    ASSERT_TRUE(c.take(D, false, kAda));
    clock.Advance(milliseconds(200));
  }
  t2.join();
  EXPECT_EQ(ErrText(st), kErrPersonUsing);

  // Its context's end ends the wait with the context's error.
  ScopedContext ctx(WithCancel(Context::Background()));
  ASSERT_TRUE(c.take(D, false, kAda));
  std::thread t3([&] { st = c.takeAgent(ctx, D, agent); });
  ASSERT_TRUE(clock.WaitForPending(1));
  ctx.Cancel();
  t3.join();
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
}

TEST_F(HoldsTest, ConfirmedTakeOverIsBoundToTheHoldKey) {
  ASSERT_TRUE(c.take(D, false, kAda));
  const std::string key = c.holdKey(D);
  EXPECT_TRUE(key.starts_with("p:u-ada|2026-")) << key;
  EXPECT_TRUE(key.ends_with("Z")) << key;
  // Taking again keeps the hold; released and taken again it is a new one.
  clock.Advance(milliseconds(1500));
  ASSERT_TRUE(c.take(D, false, kAda));
  EXPECT_EQ(c.holdKey(D), key) << "no new hold while the old one stands";
  // False says only that the hold was not marked booted; it is given back all the same.
  EXPECT_FALSE(c.release(D, kAda));
  ASSERT_TRUE(c.take(D, false, kAda));
  const std::string fresh = c.holdKey(D);
  // The party is the same, so the keys differ by since alone. That rests on the 1.5 s advance
  // above: a release and a take at one instant would repeat the key.
  EXPECT_NE(fresh, key);
  EXPECT_EQ(ErrText(c.takeIf(D, key, kBo)), kErrConfirm);
  EXPECT_TRUE(c.takeIf(D, fresh, kBo));
  EXPECT_EQ(c.holder(D)->user_id, "u-bo");
  EXPECT_EQ(ErrText(c.takeIf("ios:none", "", kBo)), kErrConfirm);
}

TEST_F(HoldsTest, ReleaseEndAndEndVia) {
  party viaStudio = kBo;
  viaStudio.via = {"studio"};
  viaStudio.conn = 7;
  ASSERT_TRUE(c.take(D, false, viaStudio));
  c.markBooted(D, viaStudio);
  EXPECT_FALSE(c.release(D, kAda)) << "another party's release changes nothing";
  EXPECT_TRUE(c.release(D, viaStudio)) << "the booted flag comes back";
  EXPECT_FALSE(c.holder(D));

  // end without a person while the window holds it ends nobody.
  party window = kAda;
  window.local = true;
  ASSERT_TRUE(c.take(D, false, window));
  EXPECT_EQ(c.end(D, "", "u-ada"), (std::pair<std::string, std::string>{"", ""}));
  (void)c.release(D, window);

  // end of the holder blocks them; the owner is never blocked.
  ASSERT_TRUE(c.take(D, false, kBo));
  EXPECT_EQ(c.end(D, "", "u-ada"), (std::pair<std::string, std::string>{"u-bo", "Bo"}));
  EXPECT_EQ(ErrText(c.take(D, false, kBo)), kErrBlocked);
  // Blocks are kept by person key, so Bo's agent is barred with him.
  EXPECT_EQ(ErrText(c.take(D, false, agentOf(kBo, "t"))), kErrBlocked);
  // Ada's key comes back although she is not barred; the name is empty because Bo's hold is
  // already gone and this call removes none.
  EXPECT_EQ(c.end(D, "u-ada", "u-ada"), (std::pair<std::string, std::string>{"u-ada", ""}));
  EXPECT_FALSE(c.isBlocked(D, "u-ada"));
  EXPECT_TRUE(c.isBlocked(D, "u-bo"));
  clock.Advance(seconds(601));
  EXPECT_FALSE(c.isBlocked(D, "u-bo"));

  // endVia frees what came through that computer, of every device.
  ASSERT_TRUE(c.take("ios:A", false, viaStudio));
  ASSERT_TRUE(c.take("ios:B", false, viaStudio));
  ASSERT_TRUE(c.take("ios:C", false, kAda));
  auto freed = c.endVia("studio", "");
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<std::string>{"ios:A", "ios:B"}));
  EXPECT_TRUE(c.holder("ios:C"));

  // releaseAll frees only the holds of that viewer.
  party otherConn = viaStudio;
  // The same party key with another conn: releaseAll must match both, so this viewer's hold stays.
  otherConn.conn = 8;
  ASSERT_TRUE(c.take("ios:A", false, viaStudio));
  ASSERT_TRUE(c.take("ios:B", false, otherConn));
  c.releaseAll(viaStudio);
  EXPECT_FALSE(c.holder("ios:A"));
  EXPECT_TRUE(c.holder("ios:B"));
}

TEST_F(HoldsTest, HolderAnswersHideOtherPeoplesSessions) {
  ASSERT_TRUE(c.take(D, false, agentOf(kAda, "t1", "Title")));
  EXPECT_EQ(c.holderFor(D, "u-ada")->session, "t1");
  EXPECT_EQ(c.holderFor(D, "u-bo")->session, "");
  EXPECT_EQ(c.holderFor(D, "u-bo")->session_title, "");
  EXPECT_EQ(c.all()[D].session_title, "Title");
  // Subscribing after the take leaves the lapse as the one change the signal can report.
  auto [sig, cancel] = c.changes();
  clock.Advance(seconds(181));
  EXPECT_TRUE(c.all().empty());
  EXPECT_TRUE(sig->TryTake()) << "a lapsed hold is a change";
  cancel();
}

struct EndedFileTest : ::testing::Test {
  FakeClock clock;
  std::string dir = *MakePrivateTempDir("ended-");
  std::string path = dir + "/devices-ended.json";
  std::string read() { return ReadFile(path).value_or("<missing>"); }
  // A time as the file writes it, with the JSON quotes included, which is why the expected texts
  // add none around it.
  std::string at(Duration from_now) {
    std::string t;
    json_detail::AppendTime(t, clock.Wall() + from_now);
    return t;
  }
};

TEST_F(EndedFileTest, ABlockSurvivesANewControlAndTheFileIsPruned) {
  {
    control first(clock);
    first.loadEnded(path);
    EXPECT_EQ(read(), "[]");
    ASSERT_TRUE(first.take("ios:A", false, kBo));
    (void)first.end("ios:A", "", "u-ada");
    (void)first.end("android:P", "u-cy", "u-ada");
  }
  const std::string text = read();
  // Rows follow the order of the map's keys, so android:P comes first though it was ended last.
  // Its person held nothing and is barred all the same.
  EXPECT_EQ(text, "[\n  {\n    \"device\": \"android:P\",\n    \"person\": \"u-cy\",\n    \"until\": " +
                      at(seconds(600)) +
                      "\n  },\n  {\n    \"device\": \"ios:A\",\n    \"person\": \"u-bo\",\n    \"until\": " +
                      at(seconds(600)) + "\n  }\n]");
  clock.Advance(seconds(300));
  control second(clock);
  second.loadEnded(path);
  EXPECT_EQ(ErrText(second.take("ios:A", false, kBo)), kErrBlocked);
  // 300 s and 301 s make 601 s, just past the 600 s block, so the third control drops both rows on
  // loading.
  clock.Advance(seconds(301));
  control third(clock);
  third.loadEnded(path);
  EXPECT_EQ(read(), "[]");
  EXPECT_TRUE(third.take("ios:A", false, kBo));
}

TEST_F(EndedFileTest, BrokenPastAndRepeatedRows) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "[]"},
      {R"({"device":"ios:A"})", "[]"},
      {"[{\"device\":\"ios:A\",\"person\":\"\",\"until\":" + at(seconds(60)) + "}]", "[]"},
      {"[{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + at(-seconds(1)) + "}]", "[]"},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(WriteFileAtomic(path, content));
    control ctl(clock);
    ctl.loadEnded(path);
    EXPECT_EQ(read(), want) << content;
  }
  // The latest time stands in the middle, so keeping simply the first or the last row would fail.
  // At 80 s the 60 s and 30 s rows would have lapsed and only the 90 s one still bars.
  ASSERT_TRUE(WriteFileAtomic(
      path, "[{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + at(seconds(60)) +
                "},{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + at(seconds(90)) +
                "},{\"device\":\"ios:A\",\"person\":\"u-bo\",\"until\":" + at(seconds(30)) + "}]"));
  control ctl(clock);
  ctl.loadEnded(path);
  EXPECT_EQ(read(), "[\n  {\n    \"device\": \"ios:A\",\n    \"person\": \"u-bo\",\n    \"until\": " +
                        at(seconds(90)) + "\n  }\n]");
  clock.Advance(seconds(80));
  EXPECT_TRUE(ctl.isBlocked("ios:A", "u-bo")) << "the later until wins";
}

// A start whose file already holds the pruned rows writes nothing: the file
// keeps its inode; one with a row to prune is written anew.
TEST_F(EndedFileTest, AFileAlreadyPrunedIsNotWrittenAgain) {
  // Compares files by identity, since equal text could not show whether a write took place; 0
  // means there is no file to look at.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  {
    control ctl(clock);
    ctl.loadEnded(path);
    (void)ctl.end("android:P", "u-cy", "u-ada");
  }
  const std::string text = read();
  const ino_t before = inode();
  control again(clock);
  again.loadEnded(path);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(read(), text);
  clock.Advance(seconds(601));
  control later(clock);
  later.loadEnded(path);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(read(), "[]");
}

}  // namespace
}  // namespace varnel::devices
