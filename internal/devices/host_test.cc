/*
 * Runs device operations through a Host laid over scripted iOS and Android platforms, and checks
 * the answers, refusals, holds and log notes that come back. hostRig sets up the devices, the
 * settings store and the owner, and person makes the grants that its run sends in. State carries
 * over between the calls of a test: a key press leaves a hold, and a boot is remembered for the
 * later close, so the order of calls matters. Several checks pin which refusal wins when more than
 * one would apply.
 */
#include "internal/devices/host.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/artifact/artifact.h"
#include "internal/devices/errors.h"
#include "internal/devices/fakes_test.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"
#include "testing/support.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;

// Gives "" for a success, so comparing a result with an expected refusal fails cleanly instead of
// asking a successful result for its error.
std::string message(const Result<link::DeviceAnswer>& r) { return r ? "" : r.error().message(); }

// Uses one string for both user_id and person. With the id "owner" the grant matches the owner
// that hostRig sets; any other id is a guest.
link::DeviceGrant person(std::string id, std::string name) {
  link::DeviceGrant g;
  g.user_id = id;
  g.person = id;
  g.name = std::move(name);
  return g;
}

// The members below have their initial values before the constructor's body runs, so ios and
// android can be used there. clock stands first and is therefore destroyed last, after the manager
// and the host.
struct hostRig {
  explicit hostRig(bool offer = true, bool shared = true) {
    Image img;
    img.width = 40;
    img.height = 80;
    // Pixels leaves new bytes unset on resize, so the loop after it must fill all 40 × 80 × 4 =
    // 12800 of them for the picture to be the same on every run.
    img.rgba.resize(static_cast<size_t>(img.width * img.height * 4));
    for (auto& b : img.rgba) b = 200;
    Device phone = dev("android:phone:P1", "Pixel", "on");
    phone.physical = true;
    ios->set(
        {.devices = {dev("ios:A", "iPhone A", "on"), dev("ios:OFF", "iPad", "off")}, .png = *encodePNG(img)});
    android->set({.devices = {phone}});
    m = managerOver(ios, android, clock);
    // With an empty path and no keeper the settings stay in memory, so no test reads or writes a
    // settings file.
    store = std::make_shared<LocalStore>("", nullptr);
    // The phone list is empty even when the offer is on, which is why the physical Pixel stays out
    // of ordinary listings.
    EXPECT_TRUE(store->Set({.offer = offer, .phones = {}, .shared_use = shared}));
    m->SetLocal(store);
    m->SetOwner("owner", "Olive");
    host = std::make_unique<Host>(m, "Studio");
  }
  // Passes false for `here`, so the party counts as one whose session is not on this computer's
  // runner.
  Result<link::DeviceAnswer> run(link::DeviceOp op) { return host->Do(Context::Background(), op, false); }

  FakeClock clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<scripted> android = std::make_shared<scripted>("android");
  std::shared_ptr<Manager> m;
  std::shared_ptr<LocalStore> store;
  std::unique_ptr<Host> host;
};

// A listing still succeeds when nothing is offered and carries the reason in `problem`, while an
// action on a device fails with the same reason as its error.
TEST(HostTest, ListingWithoutTheOfferAndWithoutPlatforms) {
  hostRig r(/*offer=*/false);
  auto a = r.run({.op = "list", .grant = person("vera", "Vera")});
  ASSERT_TRUE(a) << message(a);
  EXPECT_TRUE(a->devices.empty());
  EXPECT_EQ(a->problem, plain(kErrNotOffered));
  EXPECT_TRUE(a->problem.starts_with("This computer does not offer its devices"));
  ASSERT_TRUE(a->host);
  EXPECT_FALSE(a->host->offer);
  EXPECT_EQ(message(r.run({.op = "tap", .device = "ios:A", .grant = person("vera", "Vera")})),
            kErrNotOffered);
  // Without a grant even a listing is an error, not an answer with a problem.
  EXPECT_EQ(message(r.run({.op = "list"})), kErrNobody);

  FakeClock clock;
  Host bare(managerOver(nullptr, nullptr, clock), "Studio");
  bare.M->SetLocal(r.store);
  // bare shares this store, so the offer has to be turned on here; otherwise the problem would
  // speak of the offer and not of the absent platforms.
  ASSERT_TRUE(r.store->Set({.offer = true, .phones = {}, .shared_use = false}));
  auto none = bare.Do(Context::Background(), {.op = "list", .grant = person("owner", "Olive")}, false);
  ASSERT_TRUE(none) << message(none);
  EXPECT_EQ(none->problem, "This computer has neither Xcode nor the Android SDK.");
}

TEST(HostTest, ListingShowsHoldersAndTheOwnersSettingsView) {
  hostRig r;
  party agent{.userID = "owner", .name = "Olive", .person = "owner", .session = "t1", .sessionTitle = "Fix"};
  agent.agent = true;
  // The hold is taken directly on the hold control, because run can only send person grants, which
  // carry no agent session.
  ASSERT_TRUE(r.m->ctl().take("ios:A", false, agent));
  auto other = r.run({.op = "list", .grant = person("vera", "Vera")});
  ASSERT_TRUE(other) << message(other);
  ASSERT_EQ(other->devices.size(), 2u);  // the phone is not offered
  ASSERT_TRUE(other->devices[0].holder);
  // A guest learns that the device is held, but the agent's session and its title are left blank;
  // the owner's view further down shows both.
  EXPECT_EQ(other->devices[0].holder->session, "");
  EXPECT_EQ(other->devices[0].holder->session_title, "");

  auto own = r.run({.op = "list", .grant = person("owner", "Olive"), .settings = true});
  ASSERT_TRUE(own) << message(own);
  ASSERT_EQ(own->devices.size(), 3u);
  // Devices that are on come first, Android before iOS.
  EXPECT_EQ(own->devices[0].id, "android:phone:P1");
  EXPECT_FALSE(own->devices[0].offered);
  ASSERT_TRUE(own->devices[1].holder);
  EXPECT_EQ(own->devices[1].holder->session, "t1");
  EXPECT_EQ(own->devices[1].holder->session_title, "Fix");
  // The owner sees the phone only when asking for the settings view; the same grant without it
  // gets the two offered simulators.
  auto plainList = r.run({.op = "list", .grant = person("owner", "Olive")});
  ASSERT_TRUE(plainList);
  EXPECT_EQ(plainList->devices.size(), 2u);
}

TEST(HostTest, WatchOnlyScreenshotsButDoesNotTouch) {
  hostRig r;
  link::DeviceGrant g = person("vera", "Vera");
  g.watch = true;
  auto shot = r.run({.op = "screenshot", .device = "ios:A", .grant = g});
  ASSERT_TRUE(shot) << message(shot);
  // A JPEG begins with the bytes FF D8, so this shows that the scripted PNG was converted on its
  // way out.
  EXPECT_TRUE(shot->image.starts_with("\xff\xd8"));
  EXPECT_GT(shot->width, 0);
  EXPECT_EQ(message(r.run({.op = "tap", .device = "ios:A", .grant = g, .x = 5, .y = 5})), kErrWatchOnly);
  // The same watch-only grant gets a different refusal for an unknown device, so the device is
  // looked up before the right to touch is tested.
  EXPECT_EQ(message(r.run({.op = "tap", .device = "ios:NONE", .grant = g})), kErrNoDevice);
  // Neither the screenshot nor the refused taps may leave a hold behind.
  EXPECT_FALSE(r.m->ctl().holder("ios:A"));
}

TEST(HostTest, KeysTypingAndUnknownOperations) {
  hostRig r;
  const link::DeviceGrant g = person("owner", "Olive");
  auto enter = r.run({.op = "key", .device = "ios:A", .grant = g, .key = "enter"});
  ASSERT_TRUE(enter) << message(enter);
  EXPECT_EQ(enter->text, "Pressed.");
  // Enter reaches the platform as typed text, whereas home goes through press; the counts tell the
  // two routes apart.
  EXPECT_EQ(r.ios->count("typeText"), 1);
  EXPECT_EQ(r.ios->count("press"), 0);
  ASSERT_TRUE(r.run({.op = "key", .device = "ios:A", .grant = g, .key = "home"}));
  EXPECT_EQ(r.ios->count("press"), 1);
  EXPECT_EQ(message(r.run({.op = "type", .device = "ios:A", .grant = g, .text = ""})), kErrTextLength);
  // This text is three bytes but two characters, and the note below must say 2. The note gives the
  // count, not the text, and the refused empty text leaves no note.
  auto typed = r.run({.op = "type", .device = "ios:A", .grant = g, .text = "h\xc3\xa9"});
  ASSERT_TRUE(typed) << message(typed);
  std::vector<std::string> notes;
  for (const Event& e : r.m->Events("ios:A", 0)) notes.push_back(e.text);
  EXPECT_EQ(notes, (std::vector<std::string>{"Pressed enter", "Pressed home", "Typed 2 characters"}));

  // Another person's unknown operation is refused after the hold is tested.
  party owner{.userID = "owner", .name = "Olive", .person = "owner"};
  ASSERT_TRUE(r.m->ctl().take("ios:A", false, owner));
  EXPECT_TRUE(
      Is(r.run({.op = "fly", .device = "ios:A", .grant = person("vera", "Vera")}).error(), kErrInUse));
  // The holder passes the hold test and so gets as far as being told that the operation is
  // unknown.
  EXPECT_EQ(message(r.run({.op = "fly", .device = "ios:A", .grant = g})),
            "devices: \"fly\" is not something Varnel does with a device");
}

// Stopping a device on close depends on who booted it, not just on the shutdown flag: Bo's close
// asks for it and gets a plain "Closed.", Vera's stops the simulator.
TEST(HostTest, CloseStopsOnlyWhatThePartyBooted) {
  hostRig r;
  const link::DeviceGrant vera = person("vera", "Vera");
  EXPECT_EQ(message(r.run({.op = "open", .device = "ios:OFF", .grant = vera})), kErrOff);
  EXPECT_EQ(r.ios->count("boot"), 0);
  auto opened = r.run({.op = "open", .device = "ios:OFF", .grant = vera, .boot = true});
  ASSERT_TRUE(opened) << message(opened);
  EXPECT_EQ(opened->text, "It is on.");
  ASSERT_TRUE(opened->holder);
  EXPECT_EQ(opened->holder->name, "Vera");

  auto other = r.run({.op = "close", .device = "ios:OFF", .grant = person("bo", "Bo"), .shutdown = true});
  ASSERT_TRUE(other) << message(other);
  EXPECT_EQ(other->text, "Closed.");
  auto closed = r.run({.op = "close", .device = "ios:OFF", .grant = vera, .shutdown = true});
  ASSERT_TRUE(closed) << message(closed);
  EXPECT_EQ(closed->text, "Closed and stopped.");
  // One shutdown after both closes shows that Bo's request never reached the platform.
  EXPECT_EQ(r.ios->count("shutdown"), 1);
}

TEST(HostTest, EndingUseAndSharesBelongsToTheOwner) {
  hostRig r;
  link::DeviceGrant vera = person("vera", "Vera");
  // The grant names the share it came through, which lets the owner end its use below by that name
  // without giving a device.
  vera.via = {"Laptop"};
  ASSERT_TRUE(r.run({.op = "key", .device = "ios:A", .grant = vera, .key = "home"}));
  EXPECT_EQ(message(r.run({.op = "end", .device = "ios:A", .grant = vera})), kErrOnlyOwnerEnds);
  auto ended = r.run({.op = "end", .grant = person("owner", "Olive"), .via = "Laptop"});
  ASSERT_TRUE(ended) << message(ended);
  EXPECT_EQ(ended->text, "Ended.");
  EXPECT_FALSE(r.m->ctl().holder("ios:A"));
  // With neither a device nor a share to end, the owner is refused too.
  EXPECT_EQ(message(r.run({.op = "end", .grant = person("owner", "Olive")})), kErrNoDevice);
}

TEST(HostTest, InstallingChecksTheKindAndUnpacksZippedApps) {
  hostRig r;
  const std::string root = varnel::testing::MakeTempDir("host");
  const link::DeviceGrant owner = person("owner", "Olive");
  varnel::testing::WriteFile(root + "/App.ipa", "PK\x03\x04");
  std::filesystem::create_directories(root + "/Built.app");
  varnel::testing::WriteFile(root + "/Built.app/Info.plist", "<plist/>");
  auto zipped = artifact::Pack(root + "/Built.app", "ios");
  ASSERT_TRUE(zipped);
  // The packed file is copied under a name ending in .app.zip before cleanup is called, so the
  // test keeps a file of its own.
  std::filesystem::copy_file(zipped->file, root + "/Built.app.zip");
  zipped->cleanup();

  auto install = [&](std::string path, link::DeviceGrant g) {
    return r.run({.op = "install",
                  .device = "ios:A",
                  .grant = g,
                  .install = link::InstallApp{.path = std::move(path), .dirs = {root}}});
  };
  EXPECT_EQ(message(install(root + "/App.ipa", owner)), kErrNeedApp);
  // Vera sends the same unsuitable .ipa but hears about the right to install, so that right is
  // tested before the kind of file.
  EXPECT_EQ(message(install(root + "/App.ipa", person("vera", "Vera"))), kErrInstallRight);
  EXPECT_EQ(message(r.run({.op = "install", .device = "ios:A", .grant = owner})), kErrNoApp);
  auto done = install(root + "/Built.app.zip", owner);
  ASSERT_TRUE(done) << message(done);
  EXPECT_EQ(done->text, "Installed. Open it with device_launch.");
  // The three refused requests before this one never reached the platform.
  EXPECT_EQ(r.ios->count("install"), 1);
  EXPECT_EQ(r.m->Events("ios:A", 0).back().text, "Installed Built.app");
  // Nothing of the unpacked app stays behind.
  const char* tmp = std::getenv("TMPDIR");
  for (const auto& e : std::filesystem::directory_iterator(tmp ? tmp : "/tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("varnel-app-")) << e.path();

  // The operation names no app, yet Check accepts it from the owner below: it answers for the
  // party and the device before there is a file to look at.
  link::DeviceOp ask{.op = "install", .device = "ios:A", .grant = person("vera", "Vera")};
  EXPECT_EQ(r.host->Check(Context::Background(), ask, false).error().message(), kErrInstallRight);
  ask.grant = owner;
  EXPECT_TRUE(r.host->Check(Context::Background(), ask, false));
  ask.device = "ios:NONE";
  EXPECT_EQ(r.host->Check(Context::Background(), ask, false).error().message(), kErrNoDevice);
}

}  // namespace
}  // namespace varnel::devices
