/*
 * Drives the hub through its public calls with callbacks that record what the source was told, so
 * the tests see both the merged settings and the requests for key frames. Packets are taken from
 * the queues by hand, with no reader threads, which makes the queue sizes and share counts exact.
 * The pacer is fed made-up times instead of a clock, and the last test checks how error texts are
 * worded for three readers.
 */
#include "internal/devices/video.h"

#include <gtest/gtest.h>

#include "internal/devices/errors.h"

namespace varnel::devices {
namespace {

struct VideoTest : ::testing::Test {
  std::vector<std::pair<bool, videoWant>> applied;
  int keys = 0;
  // The callbacks write to the two members above, so those are declared first: they exist before
  // the hub can call and are destroyed after it.
  std::shared_ptr<videoHub> hub = videoHub::make(
      [this](bool on, videoWant w) {
        applied.push_back({on, w});
      },
      [this] { ++keys; });
};

TEST_F(VideoTest, SettleTakesTheSmallestRateAndSideAndAppliesOnlyChanges) {
  auto local = hub->subscribe({.Side = 0, .Rate = 12'000'000});
  auto relayed = hub->subscribe({.Side = 1280, .Rate = 3'000'000});
  // The same wish again changes nothing in the merged setting, so `applied` gets no entry for it,
  // nor for its two closes.
  auto same = hub->subscribe({.Side = 1280, .Rate = 3'000'000});
  EXPECT_EQ(keys, 3) << "each subscriber asks for a key frame";
  same->close();
  same->close();
  relayed->close();
  local->close();
  using A = std::pair<bool, videoWant>;
  // Side 0 means the device's own size, so it loses to 1280 instead of counting as the smallest.
  // The last close turns the source off with an empty wish.
  EXPECT_EQ(
      applied,
      (std::vector<A>{
          {true, {0, 12'000'000}}, {true, {1280, 3'000'000}}, {true, {0, 12'000'000}}, {false, {0, 0}}}));
  // A changed wish settles again.
  auto s = hub->subscribe({.Side = 720, .Rate = 1'000'000});
  s->setWant({.Side = 720, .Rate = 2'000'000});
  s->setWant({.Side = 720, .Rate = 2'000'000});
  // Four entries from above, one for the new subscriber and one for the changed rate; repeating
  // that rate adds none.
  EXPECT_EQ(applied.size(), 6u);
}

TEST_F(VideoTest, AFullQueueDropsAndWaitsForAKeyFrame) {
  auto s = hub->subscribe({.Side = 0, .Rate = 1});
  hub->publish(false, "d0", 10, 10);
  EXPECT_EQ(s->C.Size(), 0u) << "nothing before a key frame";
  hub->publish(true, "k", 10, 10);
  // The key frame and these 29 packets fill the queue of 30 exactly.
  for (int i = 1; i < 30; ++i) hub->publish(false, "d", 10, 10);
  EXPECT_EQ(s->C.Size(), 30u);
  const int before = keys;
  hub->publish(false, "31st", 10, 10);
  EXPECT_EQ(keys, before + 1) << "the source is asked for a key frame";
  for (int i = 0; i < 30; ++i) (void)s->C.TryPop();
  // Room in the queue is not enough: after a drop, packets are skipped until a key frame comes,
  // since a delta needs the ones before it.
  hub->publish(false, "still waiting", 10, 10);
  hub->publish(true, "key", 10, 10);
  auto next = s->C.TryPop();
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->Key);
  EXPECT_EQ((*next)->Data(), "key");

  s->askKey();
  hub->publish(false, "skipped", 10, 10);
  EXPECT_EQ(s->C.Size(), 0u);
}

TEST_F(VideoTest, SubscribersShareOnePacket) {
  std::vector<std::shared_ptr<videoSub>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(hub->subscribe({.Side = 0, .Rate = 1}));
  auto p = std::make_shared<const Packet>(
      Packet{.Key = true, .Wire = "K" + std::string(1000, 'x'), .Width = 1, .Height = 1});
  hub->publish(p);
  // One share is held here and one by each of the eight queues.
  EXPECT_EQ(p.use_count(), 9);
  for (auto& s : subs) EXPECT_EQ(s->C.TryPop()->get(), p.get());
}

// A packet is kept as a viewer's message carries it, and its buffer comes
// back for a later packet once nobody holds it; one that outlives its hub
// just goes.
TEST_F(VideoTest, PacketsAreTheirWireFormAndTheirBuffersComeBack) {
  auto s = hub->subscribe({.Side = 0, .Rate = 1});
  hub->publish(true, std::string(5000, 'k'), 10, 10);
  auto got = s->C.TryPop();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Wire, "K" + std::string(5000, 'k'));
  EXPECT_EQ((*got)->Data(), std::string(5000, 'k'));
  const char* bytes = (*got)->Wire.data();
  EXPECT_TRUE(hub->buffer().empty());
  // `got` still holds the packet, so its bytes must not be handed out again.
  EXPECT_EQ(hub->buffer().capacity(), std::string().capacity()) << "held still: none to spare";
  got.reset();
  std::string again = hub->buffer();
  EXPECT_TRUE(again.empty());
  // The same address proves reuse. The text is 5001 bytes, too long to sit inside the string
  // object, so moving the string keeps its address.
  EXPECT_EQ(again.data(), bytes);
  again.append("D delta");
  hub->publishWire(std::move(again), 10, 10);
  got = s->C.TryPop();
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)->Key);
  // The first byte, D, is the kind; the space after it already belongs to the data.
  EXPECT_EQ((*got)->Data(), " delta");
  // The subscription owns a share of the hub, so it goes first; only then does dropping `hub`
  // leave the packet as the survivor.
  s.reset();
  hub.reset();
  got.reset();
}

TEST(PacerTest, BehindAndCaughtUp) {
  const MonoTime t0{std::chrono::hours(1)};
  pacer p;
  EXPECT_FALSE(p.behind(t0));
  for (int i = 0; i < 239; ++i) p.sent.push_back(t0);
  // With no rtt measured the limit is 600 ms, and the limit itself is not yet behind.
  EXPECT_FALSE(p.behind(t0 + milliseconds(600))) << "239 within 600 ms before any acknowledgement";
  EXPECT_TRUE(p.behind(t0 + milliseconds(601)));
  p.sent.push_back(t0);
  EXPECT_TRUE(p.behind(t0)) << "240 unacknowledged";

  pacer q;
  q.sent = {t0, t0 + milliseconds(100)};
  // The oldest packet left at t0, so the sample is 100 ms. From then on behind allows 100 + 250 ms
  // and caughtUp 100 + 62.5 ms.
  q.acked(t0 + milliseconds(100));
  EXPECT_EQ(q.rtt, milliseconds(100));
  q.sent.clear();
  q.sent.push_back(t0);
  EXPECT_FALSE(q.behind(t0 + milliseconds(350)));
  EXPECT_TRUE(q.behind(t0 + milliseconds(351)));
  EXPECT_TRUE(q.caughtUp(t0 + microseconds(162500)));
  EXPECT_FALSE(q.caughtUp(t0 + microseconds(162501)));

  // A larger sample leaves a fresh rtt alone and replaces one older than 10 s.
  q.sent = {t0 + seconds(1)};
  q.acked(t0 + seconds(1) + milliseconds(300));
  EXPECT_EQ(q.rtt, milliseconds(100));
  q.sent = {t0 + seconds(11)};
  // The last rtt was taken at t0 + 100 ms, 11.2 s before this one; the sample above came after
  // only 1.2 s.
  q.acked(t0 + seconds(11) + milliseconds(300));
  EXPECT_EQ(q.rtt, milliseconds(300));
  q.reset();
  EXPECT_TRUE(q.caughtUp(t0));
  q.acked(t0);  // nothing to acknowledge
  EXPECT_EQ(q.rtt, milliseconds(300));
}

TEST(ErrorsTest, TheThreeForms) {
  struct Case {
    std::string text, mcp, runner, plainForm;
  };
  // The prefix goes only with its space, so "devices:" stays. An empty rest becomes a general
  // sentence except in the first form, and the full stop is added whatever the text ends with.
  const std::vector<Case> cases = {
      {"devices: nobody is using this device now", "nobody is using this device now",
       "Nobody is using this device now", "Nobody is using this device now."},
      {"devices: ", "", "That did not work.", "That did not work."},
      {"", "", "That did not work.", "That did not work."},
      {"devices:", "devices:", "Devices:", "Devices:."},
      {"exit status 3", "exit status 3", "Exit status 3", "Exit status 3."},
      {"devices: écran", "écran", "Écran", "Écran."},
      {"devices: is it?", "is it?", "Is it?", "Is it?."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mcpWords(c.text), c.mcp) << c.text;
    EXPECT_EQ(deviceWords(c.text), c.runner) << c.text;
    EXPECT_EQ(plain(c.text), c.plainForm) << c.text;
  }
}

}  // namespace
}  // namespace varnel::devices
