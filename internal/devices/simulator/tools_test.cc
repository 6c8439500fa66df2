#include <filesystem>

#include "internal/base/format.h"
#include "internal/base/record.h"
#include "internal/devices/log_readers.h"
#include "internal/devices/simulator/ios.h"
#include "internal/devices/simulator/sim_fixture_test.h"

namespace varnel::devices::simulator {
namespace {

// One line for each case the parser meets: a header, a job without a pid, the home screen, an app
// with bracketed suffixes, and a line too short to hold a label.
constexpr std::string_view kLaunchctl =
    "PID\tStatus\tLabel\n"
    "-\t0\tcom.apple.backboardd\n"
    "57\t0\tcom.apple.SpringBoard\n"
    "812\t0\tUIKitApplication:com.example.shop[4f2a][rb-legacy]\n"
    "9\n";

// The simulator tools reached through the manager's Tool, on a booted
// simulator of the stand-in simctl, with the stand-in simview and simax.
class SimToolsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    write(stub + "/devices.json", R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-18-2":[
      {"udid":"U1","name":"iPhone 16","state":"Booted","isAvailable":true}]}})");
    write(stub + "/devicetypes.json", R"({"devicetypes":[]})");
    write(stub + "/launchctl.txt", kLaunchctl);
    write(stub + "/ui.appearance", "light\n");
    write(stub + "/ui.content_size", "large\n");
    write(stub + "/ui.increase_contrast", "disabled\n");
    log = Logger::Memory();
    // A log kept in memory lets a test count the warnings.
    opts.Log = log;
    opts.Platforms = {Maker(paths)};
    m = Manager::New(opts);
  }
  void TearDown() override { m->Close(); }

  Result<toolResult> tool(const ToolCall& call) { return m->Tool(Context::Background(), sim, "agent", call); }
  // The stand-in simctl's calls since the last look, one a line.
  std::string fresh() {
    // seen is how far the file was read last time; min keeps substr in range should the file be
    // shorter. Calling this and dropping the result skips what came before.
    std::string all = calls();
    std::string out = all.substr(std::min(seen, all.size()));
    seen = all.size();
    return out;
  }

  const std::string sim = "ios:U1";
  std::shared_ptr<Logger> log;
  std::shared_ptr<Manager> m;
  size_t seen = 0;
};

// Each row runs one call and checks its error and, where given, the simctl line it caused. A fail
// text makes the verb fail for that row alone.
TEST_F(SimToolsTest, CommandsAndAnswers) {
  struct row {
    ToolCall call;
    std::string fail;     // a <verb>.fail file's name and text, "verb:text"
    std::string command;  // the simctl line it runs, "" for none
    std::string err;      // the error, "" for success
  };
  const std::vector<row> rows = {
      {{.name = "permission", .app = "com.example.shop", .action = "grant", .service = "photos"},
       "",
       "simctl privacy U1 grant photos com.example.shop",
       ""},
      {{.name = "permission", .action = "reset", .service = "location"},
       "",
       "simctl privacy U1 reset location",
       ""},
      {{.name = "permission", .app = "com.example.shop", .action = "grant", .service = "camera"},
       "",
       "",
       "devices: a simulator has no camera permission"},
      {{.name = "permission", .app = "com.example.shop", .action = "grant", .service = "notifications"},
       "",
       "",
       "devices: simulators let the app ask for notifications itself; reset all permissions to have it ask again"},
      {{.name = "permission", .app = "com.example.shop", .action = "revoke", .service = "siri"},
       "privacy:Failed to revoke",
       "simctl privacy U1 revoke siri com.example.shop",
       "Failed to revoke"},
      {{.name = "location", .lat = 52.52, .lng = 13.405},
       "",
       "simctl location U1 set 52.520000,13.405000",
       ""},
      {{.name = "location", .lat = 1, .lng = 2}, "location:No location here", "", "No location here"},
      {{.name = "location_clear"}, "", "simctl location U1 clear", ""},
      {{.name = "terminate", .app = "com.example.shop"}, "", "simctl terminate U1 com.example.shop", ""},
      {{.name = "terminate", .app = "com.example.shop"},
       "terminate:found nothing to terminate",
       "",
       "devices: the app was not stopped (is it running?): found nothing to terminate"},
      {{.name = "relaunch", .app = "com.example.shop"},
       "terminate:found nothing to terminate",
       "simctl launch U1 com.example.shop",
       ""},
      {{.name = "launch", .app = "com.example.shop"},
       "launch:no such app",
       "",
       "devices: the app did not open: no such app"},
      {{.name = "open_url", .url = "https://example.com/a"},
       "",
       "simctl openurl U1 https://example.com/a",
       ""},
      {{.name = "push", .app = "com.example.shop", .text = "Hi"},
       "",
       "simctl push U1 com.example.shop -",
       ""},
      {{.name = "push", .app = "com.example.shop", .text = "Hi"},
       "push:Notification was not authorized",
       "",
       "devices: com.example.shop has not allowed notifications; open it and allow them first"},
      {{.name = "push", .app = "com.example.shop", .text = "Hi"},
       "push:Invalid device",
       "",
       "devices: the notification was not sent: Invalid device"},
      {{.name = "set", .key = "increase_contrast", .value = "off"},
       "",
       "simctl ui U1 increase_contrast disabled",
       ""},
      {{.name = "set", .key = "appearance", .value = "dark"},
       "ui:Unable to set",
       "",
       "devices: the setting did not change: Unable to set"},
  };
  for (const row& r : rows) {
    std::string failFile;
    if (!r.fail.empty()) {
      // "terminate:found nothing to terminate" writes the second part to terminate.fail. The split
      // is at the first colon, so the text may hold more of them.
      const size_t colon = r.fail.find(':');
      failFile = stub + "/" + r.fail.substr(0, colon) + ".fail";
      write(failFile, r.fail.substr(colon + 1));
    }
    (void)fresh();
    auto out = tool(r.call);
    const std::string ran = fresh();
    // Removed before the next row, which may use the same verb and expect success.
    if (!failFile.empty()) std::filesystem::remove(failFile);
    const std::string what = EncodeJson(r.call);
    if (r.err.empty()) {
      EXPECT_TRUE(out) << what << ": " << out.error().message();
    } else {
      ASSERT_FALSE(out) << what;
      EXPECT_EQ(out.error().message(), r.err) << what;
    }
    // An empty command leaves the line unchecked. The newline pins the end, so "reset location"
    // would not match "reset location-always".
    if (!r.command.empty()) {
      EXPECT_NE(ran.find(r.command + "\n"), std::string::npos) << what << "\n" << ran;
    }
    // Picks the two rows refused before simctl, camera and notifications. The siri error comes
    // from simctl and has no "devices: " in front.
    if (r.call.name == "permission" && r.err.starts_with("devices: ")) {
      EXPECT_EQ(ran.find("privacy"), std::string::npos) << "nothing runs for " << what;
    }
  }
  // The push rows all send the same text without a title, so it does not matter which of them
  // wrote the file. No "title" key appears.
  EXPECT_EQ(read(stub + "/push.json"), R"({"aps":{"alert":{"body":"Hi"},"sound":"default"}})");
  ASSERT_TRUE(
      tool({.name = "push", .app = "com.example.shop", .title = "Sale", .text = "50% off \"today\""}));
  // With a title both keys are there, body first, and the quotes in the text are escaped.
  EXPECT_EQ(read(stub + "/push.json"),
            R"({"aps":{"alert":{"body":"50% off \"today\"","title":"Sale"},"sound":"default"}})");
}

TEST_F(SimToolsTest, SettingsFromSimctlAndSimax) {
  // Reading the content size back.
  const std::vector<std::pair<std::string, std::string>> sizes = {{"large", "default"},
                                                                  {"medium", "default"},
                                                                  {"small", "small"},
                                                                  {"extra-small", "small"},
                                                                  {"extra-large", "large"},
                                                                  {"extra-extra-extra-large", "large"},
                                                                  {"accessibility-medium", "xlarge"},
                                                                  {"unknown", ""}};
  // The mapping alone, without a simulator: several sizes share a setting, and an unknown one
  // gives "".
  for (const auto& [content, setting] : sizes) EXPECT_EQ(textSizeOf(content), setting) << content;

  auto all = tool({.name = "settings"});
  ASSERT_TRUE(all) << all.error().message();
  const Settings want = {
      {"appearance", "light"},  {"text_size", "default"},       {"increase_contrast", "off"},
      {"reduce_motion", "off"}, {"reduce_transparency", "off"}, {"show_borders", "off"},
      {"voiceover", "off"},     {"color_filter", "none"},       {"liquid_glass", "clear"}};
  EXPECT_EQ(std::get<Settings>(*all), want);

  // "default" is set as "large" and reads back "default".
  write(stub + "/ui.content_size", "extra-large\n");
  (void)fresh();
  // "extra-large" reads as "large", so getting "default" back shows that the size was written and
  // read again.
  auto set = tool({.name = "set", .key = "text_size", .value = "default"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_NE(fresh().find("simctl ui U1 content_size large\n"), std::string::npos);
  EXPECT_EQ(std::get<Settings>(*set).at("text_size"), "default");
  // The manager notes a change as an event in plain words.
  EXPECT_EQ(m->Events(sim, 0).back().text, "Set text size to default");

  // The six program keys go to simax, which switches apps' accessibility
  // back on after each.
  auto vo = tool({.name = "set", .key = "voiceover", .value = "on"});
  ASSERT_TRUE(vo) << vo.error().message();
  EXPECT_EQ(std::get<Settings>(*vo).at("voiceover"), "on");
  // The search starts after the program's path, which stands between the udid and the words.
  EXPECT_NE(fresh().find(" set voiceover on\n"), std::string::npos);
  EXPECT_EQ(read(stub + "/simax.app-accessibility"), "on\n");
  auto glass = tool({.name = "set", .key = "liquid_glass", .value = "tinted"});
  ASSERT_TRUE(glass);
  EXPECT_EQ(std::get<Settings>(*glass).at("liquid_glass"), "tinted");

  // A settings program that cannot run: "set" fails with its lines, and
  // "settings" keeps the three simctl settings and logs one warning.
  write(stub + "/simax.fail", "_AXSReduceMotionEnabled is not in this simulator");
  auto broken = tool({.name = "set", .key = "reduce_motion", .value = "on"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "devices: the setting did not change: _AXSReduceMotionEnabled is not in this simulator");
  // The first failure is lifted so that the next one comes from building the tool: the devices
  // folder is emptied and clang fails.
  std::filesystem::remove(stub + "/simax.fail");
  std::filesystem::remove_all(opts.Dir);
  write(stub + "/clang.fail", "error: no SDK");
  // Counted just before the call, so the comparison below finds exactly one new line whatever was
  // logged earlier.
  const size_t warned = log->Lines().size();
  auto three = tool({.name = "settings"});
  ASSERT_TRUE(three);
  EXPECT_EQ(std::get<Settings>(*three),
            (Settings{{"appearance", "light"}, {"text_size", "default"}, {"increase_contrast", "off"}}));
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), warned + 1);
  EXPECT_NE(lines.back().find("devices: the simulator settings tool did not answer"), std::string::npos);
  EXPECT_NE(lines.back().find("did not compile"), std::string::npos) << lines.back();
  auto uncompiled = tool({.name = "set", .key = "color_filter", .value = "grayscale"});
  ASSERT_FALSE(uncompiled);
  // Wrapped twice: set's own words, then the reason there is no program to run. Only the start is
  // compared.
  EXPECT_TRUE(uncompiled.error().message().starts_with(
      "devices: the setting did not change: devices: the simulator settings tool did not compile"))
      << uncompiled.error().message();
  // increase_contrast goes to simctl, so the missing program does not matter.
  ASSERT_TRUE(tool({.name = "set", .key = "increase_contrast", .value = "on"}))
      << "simctl's settings still work";
}

// The scenario holds one answer for each question in turn: elements takes the first two,
// foreground the third, push without an app the fourth, and the last foreground the error.
TEST_F(SimToolsTest, TheAppInFrontAndItsElements) {
  const std::string element =
      R"({"x":0.25,"y":0.5,"w":0.5,"h":0.1,"label":"Pay","role":"Button","id":"pay","value":""})";
  // Each answer is quoted because the screen hands over its JSON as text, which accessibilityOnce
  // then decodes.
  scenario(R"({"ax":[)" + Quote(R"({"pid":812,"name":"Shop","elements":[]})") + "," +
           Quote(R"({"pid":812,"name":"Shop","width":402,"height":874,"elements":[)" + element + "]}") + "," +
           Quote(R"({"pid":57,"name":"","elements":[)" + element + "]}") + "," +
           Quote(R"({"pid":57,"name":"","elements":[)" + element + "]}") + "," +
           Quote(R"({"error":"No app is in front"})") + "]}");
  (void)fresh();
  // No elements at first: apps' accessibility is switched on, and the
  // second answer is read.
  auto els = tool({.name = "elements"});
  ASSERT_TRUE(els) << els.error().message();
  const auto& e = std::get<Elements>(*els);
  EXPECT_EQ(e.app, "com.example.shop") << "the bundle id without the bracketed suffixes";
  EXPECT_EQ(e.name, "Shop");
  ASSERT_EQ(e.elements.size(), 1u);
  EXPECT_EQ(
      e.elements[0],
      (Element{.x = 0.25, .y = 0.5, .w = 0.5, .h = 0.1, .label = "Pay", .role = "Button", .id = "pay"}));
  EXPECT_NE(fresh().find(" set app-accessibility on\n"), std::string::npos);

  // The home screen in front: "push" without an app is refused.
  auto front = tool({.name = "foreground"});
  ASSERT_TRUE(front) << front.error().message();
  // pid 57 has the label com.apple.SpringBoard, which becomes the lower-case bundle id. The empty
  // name stays empty.
  EXPECT_EQ(std::get<Foreground>(*front), (Foreground{.app = "com.apple.springboard"}));
  auto push = tool({.name = "push", .text = "Hi"});
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "devices: open the app first, or give its bundle id");
  EXPECT_EQ(fresh().find("simctl push"), std::string::npos);

  // The helper's error, in our words.
  auto none = tool({.name = "foreground"});
  ASSERT_FALSE(none);
  // The scenario's error had a capital letter and no prefix.
  EXPECT_EQ(none.error().message(), "devices: no app is in front");
  // Reading elements and the app in front notes nothing.
  EXPECT_TRUE(m->Events(sim, 0).empty());
}

// The screen opened here is no helperScreen, so the dynamic_cast in accessibility gives null and
// the call ends with kErrNoHelper.
TEST_F(SimToolsTest, ElementsNeedTheHelperScreen) {
  // Without a helper the screen is shown by screenshots, which read no
  // elements.
  write(stub + "/clang.fail", "error: no Xcode");
  auto els = tool({.name = "elements"});
  ASSERT_FALSE(els);
  EXPECT_EQ(els.error().message(),
            "devices: the simulator helper is not running, so its elements cannot be read");
  // push asks for the app in front, meets the same failure and gives its own advice in its place.
  auto push = tool({.name = "push", .text = "Hi"});
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "devices: open the app first, or give its bundle id");
}

TEST_F(SimToolsTest, LogsThroughTheManager) {
  // The app list ties the bundle id to the executable name Shop, which the log filter below uses
  // beside the subsystem.
  write(
      stub + "/listapps.txt",
      "{\n    \"com.example.shop\" =     {\n        ApplicationType = User;\n"
      "        CFBundleExecutable = Shop;\n        CFBundleIdentifier = \"com.example.shop\";\n    };\n}\n");
  write(stub + "/log.txt", "a\nb\nc\n");
  (void)fresh();
  auto logs = m->Logs(Context::Background(), sim, "com.example.shop", 2);
  ASSERT_TRUE(logs) << logs.error().message();
  // The last argument limits the lines: two of the three are kept, from the end, without the final
  // newline.
  EXPECT_EQ(*logs, "b\nc");
  EXPECT_NE(fresh().find("simctl spawn U1 log show --last 2m --style compact --predicate subsystem == "
                         "\"com.example.shop\" OR process == \"Shop\"\n"),
            std::string::npos);
  // No app and a limit of 0 give all the lines.
  auto whole = m->Logs(Context::Background(), sim, "", 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "a\nb\nc");
  // This app is not in listapps.txt, so the call is refused.
  auto other = m->Logs(Context::Background(), sim, "com.example.other", 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kErrAppNotOnSimulator);
}

TEST(LaunchctlTest, BundleOfAPid) {
  const std::vector<std::pair<int, std::optional<std::string>>> rows = {
      {812, "com.example.shop"}, {57, "com.apple.springboard"}, {9, std::nullopt}, {1, std::nullopt}};
  // pid 9 has a line with only one field and pid 1 has none; both give nullopt.
  for (const auto& [pid, want] : rows) EXPECT_EQ(bundleFromLaunchctl(kLaunchctl, pid), want) << pid;
  // Spaces in place of tabs split just as well, and a label that is not an app's is returned as it
  // is.
  EXPECT_EQ(bundleFromLaunchctl("33 0 com.example.daemon\n", 33), "com.example.daemon");
  // No bracket follows the id, so the whole rest of the label is taken.
  EXPECT_EQ(bundleFromLaunchctl("33 0 UIKitApplication:com.a.b\n", 33), "com.a.b");
}

}  // namespace
}  // namespace varnel::devices::simulator
