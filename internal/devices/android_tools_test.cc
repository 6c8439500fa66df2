/*
 * Runs the tools against a scripted shell that stands in for the device: it answers from a table,
 * records each command line in order, and lets a test compare both the commands sent and the
 * result returned. A call goes in through androidTool, comes back to the scripted shell as serial,
 * shell, adb, launch or openURL, and ends as a tool result or an error message. The text size and
 * the UI dump parser are also called directly, as they need no device.
 */
#include "internal/devices/android_tools.h"

#include <gtest/gtest.h>

#include <map>

namespace varnel::devices {
namespace {

// The separator goes in front of a word only once there is output, so {"a", "b"} joined by a space
// gives "a b". Leading empty words leave no trace.
std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

// Answers commands from a table and records each command line.
struct scriptedShell final : androidShell {
  std::map<std::string, CmdOutput> answers;  // command line -> answer
  std::vector<std::string> lines;

  // The line is recorded before the lookup, so a command without an answer is still seen by the
  // test. Such a command succeeds with empty output; a table therefore lists only the answers that
  // matter to its case.
  CmdOutput answer(std::string line) {
    lines.push_back(line);
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    return {.out = "", .status = OkStatus()};
  }
  // The id is kept inside the serial, so an expected line such as "-s emulator-5554:Pixel" shows
  // that the tool resolved the id it was given.
  Result<std::string> serial(const Context&, const std::string& id) override { return "emulator-5554:" + id; }
  // The serial and the quoting are left out of the recorded line. Words are joined by plain
  // spaces, so one word holding a space looks the same as two words.
  CmdOutput shell(const Context&, const std::string&, const std::vector<std::string>& words) override {
    return answer("shell " + Join(words, " "));
  }
  CmdOutput adb(const Context&, const std::vector<std::string>& args) override {
    return answer(Join(args, " "));
  }
  // Recorded in the same list as the commands, which lets the relaunch row check that the app is
  // stopped before it is started.
  Status launch(const Context&, const std::string&, const std::string& app) override {
    lines.push_back("launch " + app);
    return OkStatus();
  }
  Status openURL(const Context&, const std::string&, const std::string& url) override {
    lines.push_back("openURL " + url);
    return OkStatus();
  }
};

CmdOutput failure(std::string msg) { return {.out = "", .status = Fail(Error(std::move(msg)))}; }

// A screen of 1080 by 2400 with the status bar's package first and the app's second, so taking the
// first package found would give the wrong app. The nodes differ in text, class, click and bounds
// to try each reason for keeping or dropping one.
constexpr char kDump[] = R"(<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>
<hierarchy rotation="0">
  <node index="0" text="" class="android.widget.FrameLayout" package="com.android.systemui" bounds="[0,0][1080,2400]">
    <node text="12:30" class="android.widget.TextView" package="com.android.systemui" bounds="[0,0][200,80]"/>
  </node>
  <node index="1" text="" class="android.widget.FrameLayout" package="com.example.shop" bounds="[0,80][1080,2400]">
    <node text="Pay" content-desc="" resource-id="com.example.shop:id/pay" class="android.widget.Button" package="com.example.shop" clickable="true" bounds="[270,1200][810,1440]"/>
    <node text="" resource-id="com.example.shop:id/close" class="ImageView" package="com.example.shop" clickable="true" bounds="[0,80][100,180]"/>
    <node text="" resource-id="com.example.shop:id/spacer" class="android.view.View" package="com.example.shop" clickable="false" bounds="[0,80][100,180]"/>
    <node text="Whole" class="android.view.View" package="com.example.shop" bounds="[0,0][1080,2400]"/>
    <node text="Bad" class="android.view.View" package="com.example.shop" bounds="[5,5][5,9]"/>
  </node>
</hierarchy>)";

// The console takes the longitude before the latitude, so lat 48.8566 and lng 2.3522 are expected
// as "2.352200 48.856600", and a "KO" in its output is a failure even when the command succeeded.
// The photos service maps to two permissions, and one refused grant is tolerated while the other
// succeeds; camera has a single one, so its failure is the result.
TEST(AndroidToolsTest, CommandsAndAnswers) {
  const std::string sh = "shell ";
  struct row {
    ToolCall call;
    std::map<std::string, CmdOutput> answers;
    std::vector<std::string> lines;  // the commands, in order
    std::string err;                 // empty: success
  } rows[] = {
      {{.name = "location", .lat = 48.8566, .lng = 2.3522},
       {},
       {"-s emulator-5554:Pixel emu geo fix 2.352200 48.856600"},
       ""},
      {{.name = "location", .lat = 1, .lng = 2},
       {{"-s emulator-5554:Pixel emu geo fix 2.000000 1.000000", {.out = "KO: bad\n", .status = OkStatus()}}},
       {"-s emulator-5554:Pixel emu geo fix 2.000000 1.000000"},
       "devices: the location was not set: KO: bad"},
      {{.name = "location_clear"},
       {},
       {},
       "devices: an emulator keeps its last location; set another one instead"},
      {{.name = "push", .title = "", .text = "Hi"},
       {},
       {"shell cmd notification post -S bigtext -t Varnel varnel Hi"},
       ""},
      {{.name = "terminate", .app = "com.a.b"}, {}, {"shell am force-stop com.a.b"}, ""},
      {{.name = "relaunch", .app = "com.a.b"}, {}, {"shell am force-stop com.a.b", "launch com.a.b"}, ""},
      {{.name = "open_url", .url = "https://x.y"}, {}, {"openURL https://x.y"}, ""},
      {{.name = "permission", .app = "com.a.b", .action = "grant", .service = "photos"},
       {{"shell pm grant com.a.b android.permission.READ_MEDIA_IMAGES",
         failure("java.lang.SecurityException: Package com.a.b has not requested permission")}},
       {"shell pm grant com.a.b android.permission.READ_MEDIA_IMAGES",
        "shell pm grant com.a.b android.permission.READ_MEDIA_VIDEO"},
       ""},
      {{.name = "permission", .app = "com.a.b", .action = "reset", .service = "camera"},
       {},
       {"shell pm revoke com.a.b android.permission.CAMERA",
        "shell pm clear-permission-flags com.a.b android.permission.CAMERA user-set user-fixed"},
       ""},
      {{.name = "permission", .app = "com.a.b", .action = "grant", .service = "camera"},
       {{"shell pm grant com.a.b android.permission.CAMERA", failure("boom")}},
       {"shell pm grant com.a.b android.permission.CAMERA"},
       "devices: the permission did not change: boom"},
      {{.name = "permission", .app = "com.a.b", .action = "grant", .service = "siri"},
       {},
       {},
       "devices: Android has no siri permission"},
      {{.name = "permission", .action = "reset", .service = "camera"}, {}, {}, std::string(kErrAppID)},
      {{.name = "set", .key = "voiceover", .value = "on"},
       {},
       {},
       "devices: this device has no such setting on Android"},
      {{.name = "foreground"},
       {{"shell dumpsys window", {.out = "nothing here", .status = OkStatus()}}},
       {"shell dumpsys window"},
       "devices: no app is in front"},
  };
  // Each row gets a new shell, so no recorded line carries over. The lines are compared for
  // failing rows too: an empty list there proves that the call was refused before it reached the
  // device.
  for (const auto& r : rows) {
    scriptedShell a;
    a.answers = r.answers;
    auto out = androidTool(Context::Background(), a, "Pixel", r.call);
    EXPECT_EQ(a.lines, r.lines) << r.call.name;
    if (r.err.empty()) {
      // The streamed error is read only when the check fails, so a successful result is not asked
      // for its error.
      EXPECT_TRUE(out) << r.call.name << ": " << out.error().message();
    } else {
      ASSERT_FALSE(out) << r.call.name;
      EXPECT_EQ(out.error().message(), r.err);
    }
  }
}

TEST(AndroidToolsTest, SettingsReadAndWritten) {
  scriptedShell a;
  // The contrast setting has no answer here and the debug.layout query fails; both are expected to
  // read as off rather than fail the whole call.
  a.answers = {
      {"shell cmd uimode night", {.out = "Night mode: yes\n", .status = OkStatus()}},
      {"shell settings get system font_scale", {.out = "1.15\n", .status = OkStatus()}},
      {"shell settings get global animator_duration_scale", {.out = "0.0", .status = OkStatus()}},
      {"shell settings get secure accessibility_display_daltonizer_enabled",
       {.out = "1", .status = OkStatus()}},
      {"shell settings get secure accessibility_display_daltonizer", {.out = "12", .status = OkStatus()}},
      {"shell getprop debug.layout", failure("no")}};
  auto out =
      androidTool(Context::Background(), a, "Pixel", {.name = "set", .key = "reduce_motion", .value = "on"});
  ASSERT_TRUE(out) << out.error().message();
  // Only the three writes are compared, since the reads of all settings follow them in the same
  // list.
  EXPECT_EQ(std::vector<std::string>(a.lines.begin(), a.lines.begin() + 3),
            (std::vector<std::string>{"shell settings put global animator_duration_scale 0",
                                      "shell settings put global transition_animation_scale 0",
                                      "shell settings put global window_animation_scale 0"}));
  // The values come from the scripted answers and not from the call: 1.15 reads as large, an
  // animator scale of 0.0 as reduced motion, and daltonizer 12 as green-red.
  EXPECT_EQ(std::get<Settings>(*out), (Settings{{"appearance", "dark"},
                                                {"text_size", "large"},
                                                {"increase_contrast", "off"},
                                                {"reduce_motion", "on"},
                                                {"show_borders", "off"},
                                                {"color_filter", "green-red"}}));
  // Scales between the named sizes must still find one, and text that is no number falls back to
  // default.
  for (auto [scale, size] : std::vector<std::pair<std::string, std::string>>{
           {"0.85", "small"}, {"0.95", "default"}, {"1.1", "large"}, {"1.25", "xlarge"}, {"x", "default"}}) {
    EXPECT_EQ(androidTextSize(scale), size) << scale;
  }
}

TEST(AndroidToolsTest, ElementsFromTheDumpWhichIsRemoved) {
  scriptedShell a;
  const std::string path(kUIDumpPath);
  // Only the read is scripted. The dump and the removal get the empty success that unlisted
  // commands receive.
  a.answers = {{"-s emulator-5554:Pixel exec-out cat " + path, {.out = kDump, .status = OkStatus()}}};
  auto out = androidTool(Context::Background(), a, "Pixel", {.name = "elements"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(a.lines,
            (std::vector<std::string>{"shell uiautomator dump " + path,
                                      "-s emulator-5554:Pixel exec-out cat " + path, "shell rm -f " + path}));
  const auto& e = std::get<Elements>(*out);
  EXPECT_EQ(e.app, "com.example.shop") << "the status bar's package is passed over";
  // Three of the eight nodes remain. The two frames and the spacer have neither text nor a click,
  // "Whole" covers the full screen, and "Bad" runs from 5 to 5 and so has no width.
  ASSERT_EQ(e.elements.size(), 3u) << EncodeJson(e);
  EXPECT_EQ(e.elements[0].label, "12:30");
  // Positions are fractions of the screen: 270/1080 is 0.25, 1200/2400 is 0.5, the width 540/1080
  // is 0.5 and the height 240/2400 is 0.1. The role is the last part of the class name.
  EXPECT_EQ(e.elements[1], (Element{.x = 0.25,
                                    .y = 0.5,
                                    .w = 0.5,
                                    .h = 0.1,
                                    .label = "Pay",
                                    .role = "Button",
                                    .id = "com.example.shop:id/pay"}));
  // A class name without a dot is taken whole, and a clickable node is kept although it has no
  // text.
  EXPECT_EQ(e.elements[2].role, "ImageView");

  // A failed read still removes the file.
  scriptedShell b;
  b.answers = {{"-s emulator-5554:Pixel exec-out cat " + path, failure("gone")}};
  EXPECT_FALSE(androidTool(Context::Background(), b, "Pixel", {.name = "elements"}));
  EXPECT_EQ(b.lines.back(), "shell rm -f " + path);

  // Entities and cut dumps are refused.
  auto bomb = parseUIDump("<!DOCTYPE h [<!ENTITY a \"aaaa\">]><hierarchy>&a;</hierarchy>");
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().message().starts_with("devices: the screen's elements could not be read: "));
  // The first 300 characters end before the closing hierarchy tag, so the document is not
  // complete.
  EXPECT_FALSE(parseUIDump(std::string(kDump).substr(0, 300)));
}

TEST(AndroidToolsTest, TheAppInFront) {
  scriptedShell a;
  a.answers = {{"shell dumpsys window",
                {.out = "  mCurrentFocus=Window{1a2b3c u0 com.example.shop/com.example.shop.Main}\n",
                 .status = OkStatus()}}};
  auto out = androidTool(Context::Background(), a, "Pixel", {.name = "foreground"});
  ASSERT_TRUE(out) << out.error().message();
  // The app is the part of the focused window's component before the slash.
  EXPECT_EQ(std::get<Foreground>(*out).app, "com.example.shop");
}

}  // namespace
}  // namespace varnel::devices
