/*
 * Drives the device manager over scripted iOS and Android back-ends and a fake clock that the
 * tests advance by hand. A test scripts what a back-end lists or fails with, calls the manager,
 * and then compares the answer and often the back-end's call counts, because caching and early
 * refusals show only in those counts. The back-ends stay shared with the manager, so a test can
 * change a script midway; advancing the clock past the one-second list freshness makes the manager
 * read it.
 */
#include "internal/devices/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/devices/fakes_test.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;

// The managers are locals of the test bodies, so they are gone before the clock and the back-ends
// that the fixture owns.
struct ManagerTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<scripted> android = std::make_shared<scripted>("android");
  Context ctx = Context::Background();

  // Flattens a list to "id=state" strings, so that one comparison checks order and state together.
  std::vector<std::string> ids(const std::vector<Device>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id + "=" + d.state);
    return out;
  }
};

TEST_F(ManagerTest, ListIsCachedForASecondAndMarksAskAgain) {
  ios->set({.devices = {dev("ios:A", "iPhone", "off")}});
  auto m = managerOver(ios, nullptr, clock);
  ASSERT_TRUE(m->List(ctx));
  ASSERT_TRUE(m->List(ctx));
  EXPECT_EQ(ios->count("list"), 1);
  // One millisecond past kListFresh, the shortest step that is surely stale whichever way the
  // limit itself is treated.
  clock.Advance(milliseconds(1001));
  ASSERT_TRUE(m->List(ctx));
  EXPECT_EQ(ios->count("list"), 2);

  // Setting a mark and clearing it each drop the cache.
  auto clear = m->mark("ios:A", kBooting);
  ASSERT_TRUE(clear);
  auto marked = m->List(ctx);
  ASSERT_TRUE(marked);
  // The clock has not moved since the second read, so only the mark can have caused this third
  // one.
  EXPECT_EQ(ios->count("list"), 3);
  EXPECT_EQ((*marked)[0].state, "booting");
  (*clear)();
  auto cleared = m->List(ctx);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(ios->count("list"), 4);
  EXPECT_EQ((*cleared)[0].state, "off") << "the cache keeps the back-end's state";
}

// The back-end has no script here and lists nothing. The clock stands still between the two calls,
// so a cached empty list would leave the count at 1.
TEST_F(ManagerTest, AnEmptyListIsNeverCached) {
  auto m = managerOver(ios, nullptr, clock);
  ASSERT_TRUE(m->List(ctx));
  ASSERT_TRUE(m->List(ctx));
  EXPECT_EQ(ios->count("list"), 2);
}

// Among devices that are not off, "android" sorts before "ios". Names compare by case, so "iPad"
// comes before "ipad", and the two devices named "iPad" tie and keep their listed order, ios:2
// before ios:4.
TEST_F(ManagerTest, SortsNotOffFirstThenPlatformThenName) {
  ios->set({.devices = {dev("ios:1", "iPhone", "off"), dev("ios:2", "iPad", "on"), dev("ios:3", "ipad", "on"),
                        dev("ios:4", "iPad", "on")}});
  android->set({.devices = {dev("android:Pixel", "Pixel", "on"), dev("android:Old", "Old", "off")}});
  auto m = managerOver(ios, android, clock);
  auto list = m->List(ctx);
  ASSERT_TRUE(list) << ErrText(list);
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"android:Pixel=on", "ios:2=on", "ios:4=on", "ios:3=on",
                                                  "android:Old=off", "ios:1=off"}));
  // iOS is asked first whatever order the back-ends were made in.
  EXPECT_EQ(ios->calls().front(), "list");
}

TEST_F(ManagerTest, BootingListsAsBootingAmongTheRunningAndRefusesASecondBoot) {
  ios->set({.devices = {dev("ios:A", "iPhone", "off"), dev("ios:B", "zed", "on")}});
  // Keeps the first boot inside the back-end until bootRelease closes, so that the busy mark is
  // surely set while the main thread lists and tries again.
  ios->holdBoot = true;
  auto m = managerOver(ios, nullptr, clock);
  std::thread first([&] { EXPECT_TRUE(m->Boot(ctx, "ios:A")); });
  ASSERT_TRUE(ios->bootStarted.Wait(ctx));
  auto list = m->List(ctx);
  ASSERT_TRUE(list);
  // A booting device counts as not off, so it sorts with the running ones by name: "iPhone" comes
  // before "zed".
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"ios:A=booting", "ios:B=on"}));
  Status second = m->Boot(ctx, "ios:A");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "devices: this device is starting or stopping; try again in a moment");
  // Subscribed after the mark was set and before the boot is let go, so a signal found later can
  // only come from clearing the mark.
  auto [sig, cancel] = m->Changes();
  ios->bootRelease.Close();
  // The mark is cleared on the boot's own thread; without the join the signal might not be there
  // yet.
  first.join();
  EXPECT_TRUE(sig->TryTake()) << "clearing the mark signals";
  cancel();
  // The refused second boot never reached the back-end.
  EXPECT_EQ(ios->count("boot"), 1);
  // A device already on boots at once, without the back-end.
  EXPECT_TRUE(m->Boot(ctx, "ios:B"));
  EXPECT_EQ(ios->count("boot"), 1);
}

TEST_F(ManagerTest, OneFailingBackEndLeavesTheOthersListAndTwoGiveBoth) {
  ios->set({.listErr = Error("devices: simctl failed")});
  android->set({.devices = {dev("android:Pixel", "Pixel", "on")}});
  auto m = managerOver(ios, android, clock);
  auto list = m->List(ctx);
  ASSERT_TRUE(list) << ErrText(list);
  EXPECT_EQ(ids(*list), std::vector<std::string>{"android:Pixel=on"});

  android->set({.listErr = Error("devices: adb failed")});
  // Past the freshness limit; otherwise the good list cached above would hide that both back-ends
  // now fail.
  clock.Advance(seconds(2));
  list = m->List(ctx);
  ASSERT_FALSE(list);
  // With no list at all to show, the errors are joined by a newline, iOS first.
  EXPECT_EQ(list.error().message(), "devices: simctl failed\ndevices: adb failed");

  // Without any back-end List fails, where an empty list would read as "no devices made yet".
  auto none = managerOver(nullptr, nullptr, clock);
  EXPECT_FALSE(none->Available());
  EXPECT_EQ(ErrText(none->List(ctx)), "devices: this computer has neither Xcode nor the Android SDK");
}

TEST_F(ManagerTest, IdsThatNameNoDevice) {
  android->set({.devices = {dev("android:phone:R58M123", "Galaxy", "on")}});
  auto m = managerOver(nullptr, android, clock);
  // Covers a platform without a back-end, an unknown platform, an empty local id, an id without a
  // colon and a well-formed id that is not listed. They share one error, so a caller need not tell
  // them apart.
  for (std::string id : {"ios:", "ios:A", "windows:A", "android:", "nocolon", "android:Other"}) {
    EXPECT_EQ(ErrText(m->Get(ctx, id)),
              "devices: there is no such device on this computer; list them with device_list")
        << id;
  }
  // Only the first colon splits, so a local id may hold colons itself.
  auto t = m->split("android:phone:R58M123");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->platform, "android");
  EXPECT_EQ(t->local, "phone:R58M123");

  // A phone is never shut down, and no back-end is asked.
  const size_t before = android->calls().size();
  EXPECT_EQ(
      ErrText(m->Shutdown(ctx, "android:phone:R58M123")),
      "devices: Varnel does not turn off a person's own phone; pick another device to stop watching it");
  // The refusal rests on the id alone: not even a list was read.
  EXPECT_EQ(android->calls().size(), before);
}

TEST_F(ManagerTest, OperationsNeedARunningDeviceAndGoodArguments) {
  ios->set({.devices = {dev("ios:A", "iPhone", "on"), dev("ios:B", "iPad", "off")}});
  auto m = managerOver(ios, nullptr, clock);
  EXPECT_EQ(ErrText(m->Screenshot(ctx, "ios:B")),
            "devices: this device is not running; start it first (device_boot)");
  EXPECT_EQ(
      ErrText(m->Launch(ctx, "ios:A", "nodot")),
      "devices: \"nodot\" is not an app id; give one like com.apple.Preferences or com.android.settings");
  EXPECT_TRUE(m->Launch(ctx, "ios:A", "com.apple.Preferences"));
  EXPECT_EQ(ErrText(m->OpenURL(ctx, "ios:A", "file:///etc/passwd")),
            "devices: file: addresses are not opened on devices");
  EXPECT_TRUE(m->OpenURL(ctx, "ios:A", "https://example.com"));
  EXPECT_TRUE(m->Install(ctx, "ios:A", "/tmp/App.app"));
  auto shot = m->Screenshot(ctx, "ios:A");
  ASSERT_TRUE(shot);
  EXPECT_EQ(*shot, "png");
  // Counts of 1 show that the refused "nodot" and file: calls stopped in the manager.
  EXPECT_EQ(ios->count("launch"), 1);
  EXPECT_EQ(ios->count("openURL"), 1);
  EXPECT_EQ(ios->count("install"), 1);
  // A back-end's error comes back unchanged.
  ios->set({.devices = {dev("ios:A", "iPhone", "on")}, .fail = {{"install", Error("devices: no such app")}}});
  clock.Advance(seconds(2));
  EXPECT_EQ(ErrText(m->Install(ctx, "ios:A", "/x")), "devices: no such app");
}

TEST_F(ManagerTest, ValidAppIDs) {
  for (std::string ok : {"com.apple.Preferences", "com.android.settings", "a.b_c-d"})
    EXPECT_TRUE(validAppID(ok)) << ok;
  // The last one is 250 + 1 + 5 = 256 bytes, one over the limit; the 255-byte id checked below is
  // the longest accepted.
  for (const std::string& bad : std::vector<std::string>{"", "nodot", "-com.x", "com.é", "com.a b",
                                                         std::string(250, 'a') + ".bbbbb"}) {
    EXPECT_FALSE(validAppID(bad)) << bad;
  }
  EXPECT_TRUE(validAppID(std::string(250, 'a') + ".bbbb"));
}

// The Android script says 2 turns, yet the answer is 0, and so it is for a platform that has no
// back-end.
TEST_F(ManagerTest, TurnAsksOnlyIOS) {
  ios->set({.devices = {dev("ios:A", "iPhone", "on")}, .turns = 3});
  android->set({.devices = {dev("android:P", "P", "on")}, .turns = 2});
  auto m = managerOver(ios, android, clock);
  EXPECT_EQ(m->Turn("ios:A"), 3);
  EXPECT_EQ(m->Turn("android:P"), 0);
  EXPECT_EQ(m->Turn("tv:X"), 0);
}

TEST_F(ManagerTest, TypingOnAndroidPassesNoScreenAndOnIOSOpensOneUntilKeep) {
  ios->set({.devices = {dev("ios:A", "iPhone", "on")}});
  android->set({.devices = {dev("android:P", "Pixel", "on")}});
  auto m = managerOver(ios, android, clock, seconds(30));
  ASSERT_TRUE(m->Type(ctx, "android:P", "hi"));
  EXPECT_EQ(android->lastInputScreen, nullptr);
  EXPECT_EQ(android->screenCalls, 0);

  ASSERT_TRUE(m->Type(ctx, "ios:A", "hi"));
  ASSERT_NE(ios->lastInputScreen, nullptr);
  ASSERT_EQ(ios->screens().size(), 1u);
  auto s = ios->screens()[0];
  EXPECT_FALSE(s->ended().Closed());
  // Typing gave its screen reference back on return, which started the 30 s keep timer; 31 s
  // passes it.
  clock.Advance(seconds(31));
  // The timer hands the closing to a worker thread, so the test waits for the end rather than
  // reading the flag at once.
  EXPECT_TRUE(s->ended().Wait(ctx)) << "the screen closes once its keep time has passed";
  EXPECT_EQ(s->closes, 1);

  // With an Android screen open, typing goes through it.
  auto ref = m->Screen(ctx, "android:P");
  ASSERT_TRUE(ref);
  ASSERT_TRUE(m->Press(ctx, "android:P", "home"));
  // Input borrows a screen that is already open, though Android typing opened none above.
  EXPECT_EQ(android->lastInputScreen, ref->s);
  ref->release();
}

}  // namespace
}  // namespace varnel::devices
