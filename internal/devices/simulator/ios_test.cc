/*
 * Checks the iOS back-end against scripted tools instead of a real Xcode. A test writes the
 * answers or a ".fail" file into the stub folder, calls the back-end, and then compares results
 * and the command lines that calls() returns. SimTest supplies the folders, options and paths, and
 * keyScreen takes the place of a live screen where typing and buttons are tested. Files and
 * environment settings stay in force until changed, so the steps within a test depend on their
 * order.
 */
#include "internal/devices/simulator/ios.h"

#include <filesystem>
#include <thread>

#include "internal/devices/image.h"
#include "internal/devices/keys.h"
#include "internal/devices/poll_screen.h"
#include "internal/devices/simulator/sim_fixture_test.h"

namespace varnel::devices::simulator {
namespace {

// A page of 402 by 874 whose left edge turns into its corners at 62 and 812.
constexpr std::string_view kMaskPath =
    "q 0 62 m 0 30 20 0 62 0 c 340 0 l 402 30 402 62 c 402 812 l 402 850 380 874 340 874 c "
    "62 874 l 20 874 0 850 0 812 c h f Q";

// Builds just enough of a PDF for maskShape: one page with its box, and one stream whose /Length
// is the real byte count, so compressed content works too.
std::string pdf(std::string_view content, std::string_view box = "/MediaBox [0 0 402 874]") {
  return fmt::format(
      "%PDF-1.4\n1 0 obj << /Type /Page {} >> endobj\n2 0 obj << /Length {} >>\nstream\n{}\n"
      "endstream\nendobj\n",
      box, content.size(), content);
}

TEST_F(SimTest, PresenceNeedsXcodeSelectAnsweringWithinFiveSeconds) {
  EXPECT_TRUE(New(opts, paths));

  ::setenv("VARNEL_XCODE_SELECT", "fail", 1);
  EXPECT_FALSE(New(opts, paths));

  ::setenv("VARNEL_XCODE_SELECT", "hang", 1);
  // With a fake clock the five seconds pass at once. New blocks until then, so it needs a thread
  // of its own, and the clock may advance only when the timeout is already waiting; otherwise it
  // would count from the later time and join would hang.
  FakeClock clock;
  opts.Clock = &clock;
  std::unique_ptr<devices::backend> made;
  std::thread t([&] { made = New(opts, paths); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(ios::kSelectWithin);
  t.join();
  EXPECT_FALSE(made) << "xcode-select slower than 5 s";

  ::unsetenv("VARNEL_XCODE_SELECT");
  // xcode-select answers again by now, so the missing simctl is the one reason left for New to
  // give nothing.
  std::filesystem::remove(dev + "/usr/bin/simctl");
  EXPECT_FALSE(New(opts, paths)) << "no simctl in the developer folder";
  paths.Xcrun = root + "/no-xcrun";
  EXPECT_FALSE(New(opts, paths));

  // The manager goes on with its other platforms.
  Options m = opts;
  m.Clock = nullptr;
  m.Platforms = {Maker(paths), {.platform = "android", .make = [](const Options&) {
                                  return std::unique_ptr<devices::backend>();
                                }}};
  // Neither entry yields a back-end: paths names an xcrun that does not exist, and the android
  // maker returns null. The manager is still made, with nothing available.
  EXPECT_FALSE(Manager::New(m)->Available());
}

TEST_F(SimTest, ListsByRuntimeWithStatesKindsAndOutlines) {
  // The outline is found through a chain of names that must agree: the device type's identifier,
  // its bundlePath, the framebufferMask in the profile, and the PDF of that name.
  const std::string bundle = root + "/iPhone 16 Pro.simdevicetype";
  ASSERT_TRUE(MakeDirs(bundle + "/Contents/Resources"));
  write(bundle + "/Contents/Resources/profile.plist", R"({"framebufferMask":"mask"})");
  // The stream is compressed here, while MaskShapeTest mostly passes it plain.
  write(bundle + "/Contents/Resources/mask.pdf", pdf(deflate(kMaskPath)));
  write(stub + "/devicetypes.json",
        fmt::format(R"({{"devicetypes":[{{"identifier":"com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro",
                     "bundlePath":"{}"}}]}})",
                    bundle));
  // Six entries, of which the unavailable one and the one without a udid must go. iOS 17.5 is
  // written after iOS 18.2 but has to come out first, "Creating" has to read as off, and
  // "iPad-Air-tv" has to stay a tablet.
  write(stub + "/devices.json", R"({"devices":{
    "com.apple.CoreSimulator.SimRuntime.iOS-18-2":[
      {"udid":"B","name":"iPhone 16 Pro","state":"Shutting Down","isAvailable":true,
       "deviceTypeIdentifier":"com.apple.CoreSimulator.SimDeviceType.iPhone-16-Pro"},
      {"udid":"C","name":"Gone","state":"Booted","isAvailable":false},
      {"udid":"","name":"No id","state":"Booted","isAvailable":true},
      {"udid":"D","name":"iPad Air","state":"Booted","isAvailable":true,
       "deviceTypeIdentifier":"com.apple.CoreSimulator.SimDeviceType.iPad-Air-tv"}],
    "com.apple.CoreSimulator.SimRuntime.iOS-17-5":[
      {"udid":"A","name":"iPhone 15","state":"Creating","isAvailable":true,"extra":1,
       "deviceTypeIdentifier":"com.apple.CoreSimulator.SimDeviceType.iPhone-15"}],
    "com.apple.CoreSimulator.SimRuntime.xrOS":[
      {"udid":"E","name":"Vision","state":"Booting","isAvailable":true,"deviceTypeIdentifier":"vision"}]}})");
  auto b = backend();
  auto list = b->list(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  const Shape outline{.width = 402, .height = 874, .radius = 40.6};
  // Only the iPhone 16 Pro has an entry in devicetypes.json, so the other three are listed without
  // a shape.
  const std::vector<Device> want = {
      {.id = "ios:A",
       .name = "iPhone 15",
       .platform = "ios",
       .os = "iOS 17.5",
       .state = "off",
       .kind = "phone"},
      {.id = "ios:B",
       .name = "iPhone 16 Pro",
       .platform = "ios",
       .os = "iOS 18.2",
       .state = "stopping",
       .kind = "phone",
       .shape = outline},
      {.id = "ios:D",
       .name = "iPad Air",
       .platform = "ios",
       .os = "iOS 18.2",
       .state = "on",
       .kind = "tablet"},
      {.id = "ios:E", .name = "Vision", .platform = "ios", .os = "xrOS", .state = "booting"},
  };
  EXPECT_EQ(*list, want);

  // Outlines come from the cache: no further command.
  const size_t before = count(calls(), "\n");
  ASSERT_TRUE(b->list(Context::Background()));
  // The one extra line is the device list itself. The types without an outline must not be looked
  // up again either.
  EXPECT_EQ(count(calls(), "\n"), before + 1) << calls();
}

TEST_F(SimTest, AFailedDeviceTypeListIsNotRunAgain) {
  write(stub + "/devicetypes.fail", "CoreSimulator is broken");
  // Two device types over two rounds make four chances to ask for the type list. One call in all
  // shows that the failure is remembered for the whole list, not for each type.
  write(stub + "/devices.json", R"({"devices":{"r.iOS-18-2":[
    {"udid":"A","name":"a","state":"Booted","isAvailable":true,"deviceTypeIdentifier":"t1"},
    {"udid":"B","name":"b","state":"Booted","isAvailable":true,"deviceTypeIdentifier":"t2"}]}})");
  auto b = backend();
  for (int i = 0; i < 2; ++i) {
    auto list = b->list(Context::Background());
    ASSERT_TRUE(list);
    // A missing outline must not cost the device its place in the list.
    for (const Device& d : *list) EXPECT_FALSE(d.shape) << d.id;
  }
  EXPECT_EQ(count(calls(), "simctl list -j devicetypes"), 1u) << calls();

  write(stub + "/devices.json", "not json");
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(b->list(Context::Background())
                  .error()
                  .message()
                  .starts_with("devices: simctl said something unexpected: "));
  // devices.json is still broken, but a failed command is reported before its output is parsed, so
  // the other sentence is expected.
  write(stub + "/list.fail", "no CoreSimulator");
  EXPECT_EQ(b->list(Context::Background()).error().message(),
            "devices: the iOS Simulators could not be listed: no CoreSimulator");
}

TEST(MaskShapeTest, MeasuresThePageAndWhereTheSidesTurn) {
  // Straight lines alone give radius 0, not none. A page 0.5 wide, a missing box, a missing stream
  // and broken compressed data give none. In the last case 402.5 by 873.5 rounds to 403 by 874,
  // and the upper turn lies 873.5 - 812 = 61.5 from the edge instead of 62, so the radius is 40.2
  // rather than 40.6.
  struct {
    std::string pdf;
    std::optional<Shape> want;
  } cases[] = {
      {pdf(kMaskPath), Shape{.width = 402, .height = 874, .radius = 40.6}},
      {pdf("10 10 m 50 10 l 50 50 l h f"), Shape{.width = 402, .height = 874, .radius = 0}},
      {pdf(kMaskPath, "/MediaBox [0 0 0.5 874]"), std::nullopt},
      {pdf(kMaskPath, ""), std::nullopt},
      {"%PDF-1.4 no stream", std::nullopt},
      {pdf(std::string("\x78\x9c broken", 9)), std::nullopt},
      {pdf(kMaskPath, "/MediaBox [0 0 402.5 873.5]"), Shape{.width = 403, .height = 874, .radius = 40.2}},
  };
  for (const auto& c : cases) EXPECT_EQ(maskShape(c.pdf), c.want) << c.pdf;
}

TEST(RuntimeTest, NamesAndKinds) {
  EXPECT_EQ(runtimeName("com.apple.CoreSimulator.SimRuntime.iOS-18-2"), "iOS 18.2");
  EXPECT_EQ(runtimeName("com.apple.CoreSimulator.SimRuntime.watchOS-11-0-1"), "watchOS 11.0.1");
  EXPECT_EQ(runtimeName("com.apple.CoreSimulator.SimRuntime.xrOS"), "xrOS");
  // This name also holds "TV", so it passes only while the iPad check comes before the TV check.
  EXPECT_EQ(kindOf("com.apple.CoreSimulator.SimDeviceType.iPad-Pro-Apple-TV"), "tablet");
  EXPECT_EQ(kindOf("Apple-Watch-Ultra"), "watch");
  EXPECT_EQ(kindOf("Apple-TV-4K"), "tv");
  EXPECT_EQ(kindOf("iPod-touch"), "phone");
  EXPECT_EQ(kindOf("Vision-Pro"), "");
}

// A screen that takes keys, buttons and pastes, and records them; a paste
// reads the pasteboard as it is then.
class keyScreen final : public screen, public keyboard, public buttons {
 public:
  // board is the path of the pasteboard file, not its text.
  explicit keyScreen(std::string board) : board_(std::move(board)) {}
  void close() override {}
  const Latch& ended() const override { return done_; }
  Result<Frame> next(const Context&, uint64_t) override { return Fail(Error("none")); }
  std::pair<int, int> size() const override { return {0, 0}; }
  Status touch(std::string_view, double, double) override { return OkStatus(); }
  // Both abilities are this object, so typeText and press write to the same record.
  screenAbilities abilities() override { return {.keys = this, .buttons_ = this}; }
  Status key(int usage, bool shift) override {
    got.push_back(fmt::format("key {}{}", usage, shift ? " shift" : ""));
    return OkStatus();
  }
  Status paste() override {
    // The file is read at this moment, so a paste sent before its pbcopy would record the old
    // text.
    got.push_back("paste " + SimTest::read(board_));
    if (failPaste) return Fail(Error("devices: the paste failed"));
    return OkStatus();
  }
  Status button(std::string_view name) override {
    got.push_back("button " + std::string(name));
    return OkStatus();
  }
  Status orient(int code) override {
    // Recorded before the failure is decided, so a refused call still shows in got.
    got.push_back(fmt::format("orient {}", code));
    if (failOrient) return Fail(Error(std::string(kErrScreenGone)));
    return OkStatus();
  }

  // One list for keys, pastes and buttons, so that their order among each other can be checked.
  std::vector<std::string> got;
  bool failPaste = false;
  bool failOrient = false;

 private:
  std::string board_;
  Latch done_;
};

TEST_F(SimTest, TypingPastesWhatHasNoKeyAndPutsThePasteboardBack) {
  auto b = backend();
  write(stub + "/pasteboard", "earlier");
  auto s = std::make_shared<keyScreen>(stub + "/pasteboard");
  ASSERT_TRUE(b->typeText(Context::Background(), "U", s, "héllo"));
  // The numbers are USB HID usages, where a is 4: h is 4 + 7 = 11, l is 15 and o is 18. The é has
  // no key, so it splits the word into three runs.
  const std::vector<std::string> want = {"key 11", "paste é", "key 15", "key 15", "key 18"};
  EXPECT_EQ(s->got, want);
  EXPECT_EQ(read(stub + "/pasteboard"), "earlier");

  s->got.clear();
  s->failPaste = true;
  EXPECT_EQ(b->typeText(Context::Background(), "U", s, "✓").error().message(), "devices: the paste failed");
  EXPECT_EQ(read(stub + "/pasteboard"), "earlier") << "restored after a failed paste too";

  // Clears the earlier commands so that the count covers only the next call; "pb" matches pbpaste
  // and pbcopy alike. failPaste is still set, so a paste here would also fail the call.
  std::filesystem::remove(stub + "/calls.txt");
  ASSERT_TRUE(b->typeText(Context::Background(), "U", s, "Plain A"));
  EXPECT_EQ(count(calls(), "pb"), 0u) << "text without a pasted run leaves the pasteboard alone";
  EXPECT_EQ(b->typeText(Context::Background(), "U", nullptr, "x").error().message(), kErrNoTouches);
}

TEST_F(SimTest, RotationIsRememberedAndTurnsThePictures) {
  auto b = backend();
  auto s = std::make_shared<keyScreen>(stub + "/pasteboard");
  std::vector<int> turns;
  for (int i = 0; i < 3; ++i) {
    // Only the second of the three presses fails. The codes go 4, 3, 1, which turn() reports as 1,
    // 3, 0.
    s->failOrient = i == 1;
    (void)b->press(Context::Background(), "U", s, "rotate");
    turns.push_back(b->turn("U"));
  }
  EXPECT_EQ(turns, (std::vector<int>{1, 3, 0})) << "remembered even when the send failed";
  EXPECT_EQ(s->got, (std::vector<std::string>{"orient 4", "orient 3", "orient 1"}));

  // Leaves code 4 behind, so that the shutdown has something to forget; after the loop the turn
  // was already 0.
  ASSERT_TRUE(b->press(Context::Background(), "U", s, "rotate"));
  ASSERT_TRUE(b->shutdown(Context::Background(), "U"));
  EXPECT_EQ(b->turn("U"), 0) << "a shutdown forgets the orientation";

  ASSERT_TRUE(b->press(Context::Background(), "U", s, "lock"));
  EXPECT_EQ(s->got.back(), "button lock");
  // No screen is passed: home goes through simctl, while lock below is refused without one.
  ASSERT_TRUE(b->press(Context::Background(), "U", nullptr, "home"));
  EXPECT_NE(calls().find("simctl launch U com.apple.springboard"), std::string::npos);
  EXPECT_EQ(b->press(Context::Background(), "U", nullptr, "lock").error().message(), kErrNoTouches);
  EXPECT_EQ(b->press(Context::Background(), "U", s, "back").error().message(),
            "devices: this device has no such button (an iPhone has home, lock and rotate; to go back, use "
            "the app's own back button)");
}

TEST_F(SimTest, CommandsAndTheirErrors) {
  auto b = backend();
  const Context& bg = Context::Background();
  // The trailing slash must not keep a folder from counting as an app.
  EXPECT_TRUE(b->install(bg, "U", "/tmp/My.app/"));
  // Each of these two paths breaks one rule only: the first is an app but relative, the second is
  // whole but not an app.
  EXPECT_EQ(b->install(bg, "U", "build/My.app").error().message(), kErrNotWhole);
  EXPECT_EQ(b->install(bg, "U", "/tmp/My.ipa").error().message(), kErrNotApp);
  EXPECT_TRUE(b->launch(bg, "U", "com.example.app"));
  EXPECT_TRUE(b->openURL(bg, "U", "https://example.com"));
  EXPECT_TRUE(b->boot(bg, "U"));

  write(stub + "/shutdown.fail", "Unable to shutdown device in current state: Shutdown");
  EXPECT_TRUE(b->shutdown(bg, "U")) << "already off";
  // Four lines go in and the last three are expected back. shutdown passes the tool's error on as
  // it is, so the cut is not made there.
  write(stub + "/shutdown.fail", "line 1\nline 2\nline 3\nline 4");
  EXPECT_EQ(b->shutdown(bg, "U").error().message(),
            "devices: the simulator did not stop: line 2\nline 3\nline 4");
  write(stub + "/launch.fail", "no such app");
  EXPECT_EQ(b->launch(bg, "U", "com.example.app").error().message(),
            "devices: the app did not open: no such app");

  write(stub + "/shot.png", "\x89PNG picture");
  EXPECT_EQ(*b->screenshot(bg, "U"), "\x89PNG picture");
  const std::string c = calls();
  const size_t at = c.find("simctl io U screenshot --type=png ");
  ASSERT_NE(at, std::string::npos);
  // 34 is the length of the text searched for above, with its final space; the file is the last
  // word, so it runs to the end of the line.
  const std::string file = c.substr(at + 34, c.find('\n', at) - at - 34);
  EXPECT_NE(file.find("/varnel-shot-"), std::string::npos) << file;
  // The folder itself must be gone, not only the picture in it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path())) << "removed after use";
  write(stub + "/io.fail", "not booted");
  EXPECT_EQ(b->screenshot(bg, "U").error().message(), "devices: no screenshot: not booted");
}

}  // namespace
}  // namespace varnel::devices::simulator

namespace varnel::devices::simulator {
namespace {

TEST_F(SimTest, ScreenFallsBackToScreenshotsWithoutTheHelper) {
  // Failing clang keeps the helper from starting, which is what sends screen() to its fallback.
  write(stub + "/clang.fail", "xcrun: error: no clang");
  // 4 by 2 pixels at four bytes each make the 32 bytes.
  Image img{.width = 4, .height = 2, .rgba = Pixels(32, 200)};
  // A real PNG is needed here, unlike in the screenshot test, because the frame's width is read
  // from it.
  write(stub + "/shot.png", *encodePNG(img));
  auto b = backend();
  auto s = b->screen(Context::Background(), "U");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->touch("down", 0.5, 0.5).error().message(), kErrNoTouches);
  auto f = (*s)->next(Context::Background(), 0);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Width, 4);
  (*s)->close();

  // With the helper the screen takes the remembered orientation at once.
  std::filesystem::remove(stub + "/clang.fail");
  // The same back-end is used again, so this part also shows that one failed start does not rule
  // the helper out for later screens.
  const std::string rec = root + "/rec";
  ASSERT_TRUE(MakeDirs(rec));
  scenario(fmt::format(R"({{"record":"{}"}})", rec));
  auto keys = std::make_shared<keyScreen>(stub + "/pasteboard");
  // The press goes to keyScreen, not to the helper, so the "orient 4" in the helper's record can
  // only have come from screen() itself.
  ASSERT_TRUE(b->press(Context::Background(), "U", keys, "rotate"));
  auto live = b->screen(Context::Background(), "U");
  ASSERT_TRUE(live);
  // The cast tells a helper screen from the screenshot fallback, which screen() would also return
  // as a success.
  auto* hs = dynamic_cast<helperScreen*>(live->get());
  ASSERT_TRUE(hs);
  // Waiting for this answer makes sure that the helper has taken its commands before the record is
  // read.
  ASSERT_TRUE(hs->accessibility(Context::Background()));
  EXPECT_EQ(read(rec + "/commands.txt"), "orient 4\nax\n");
  (*live)->close();
}

}  // namespace
}  // namespace varnel::devices::simulator
