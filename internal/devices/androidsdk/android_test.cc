/*
 * Runs the Android back-end against stub `adb` and `emulator` programs that a temporary folder
 * controls: a test writes small files there to say what the device answers, and the stubs record
 * what they were asked in calls.txt, device.txt and emulator.txt. A typical test fills those
 * files, builds a back-end from the shared options, calls it, then compares both the result and
 * the recorded commands. The records outlive a step, so they are removed before a check that must
 * see just the newest commands. Later tests go through the manager or an MCP agent, and one puts
 * Debian's real adb in the stub's place. The last test covers parsers that need no device.
 */
#include "internal/devices/androidsdk/android.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/devices/image.h"
#include "internal/devices/mcp.h"
#include "testing/fake_adbd.h"
#include "testing/mcp_agent.h"
#include "testing/support.h"

namespace varnel::devices::androidsdk {
namespace {

// Holds the folders, settings and options the tests share. Back-ends are built from `opts` and
// `env` as they stand at that moment, so a test changes these first and then asks for a new
// back-end.
class AndroidTest : public ::testing::Test {
 protected:
  // Lays out an SDK folder as the search expects it, with adb under platform-tools and the
  // emulator under emulator. Both are links to the stubs, so the back-end starts real child
  // processes and its own process runner is tested too.
  void SetUp() override {
    root = varnel::testing::MakeTempDir("android");
    stub = root + "/stub";
    sdk = root + "/sdk";
    home = root + "/home";
    ASSERT_TRUE(MakeDirs(stub));
    ASSERT_TRUE(MakeDirs(sdk + "/platform-tools"));
    ASSERT_TRUE(MakeDirs(sdk + "/emulator"));
    ASSERT_TRUE(MakeDirs(home + "/.android/avd"));
    const std::string stubs = varnel::testing::SourceDir() + "/testing/stubs";
    std::filesystem::create_symlink(stubs + "/adb", sdk + "/platform-tools/adb");
    std::filesystem::create_symlink(stubs + "/emulator", sdk + "/emulator/emulator");
    ::setenv("VARNEL_ADB_STUB", stub.c_str(), 1);
    // A PATH of its own: this machine may have Debian's adb in /usr/bin.
    EXPECT_TRUE(MakeDirs(root + "/bin"));
    env = {{"ANDROID_HOME", sdk}, {"PATH", root + "/bin"}};
    opts.Dir = root + "/devices";
    opts.Log = Logger::Default();
    opts.Exec = std::make_shared<OS>();
    opts.Clock = &RealClock();
    opts.Home = home;
    // Looks in the test's map and not in the process environment, so settings on the machine
    // cannot change a result. A name that is not in the map reads as empty.
    opts.Getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
  }

  // Replaces the whole file, so a second write to the same path changes the stub's answer and does
  // not add to it.
  static void write(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // A missing file reads as an empty string. That lets a test compare a record with "" when no
  // command ran and the file was never made.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Builds the back-end through New, as a program would, then casts it down to reach methods the
  // general interface lacks, such as giveBack and serial. The cast is unchecked and holds only
  // while New makes an `android`. Ownership moves from the first pointer to the returned one, so
  // the object is freed once.
  std::unique_ptr<android> backend() {
    auto b = New(opts);
    EXPECT_TRUE(b);
    return std::unique_ptr<android>(static_cast<android*>(b.release()));
  }
  // What the stand-in device commands were given, one a line.
  std::string device() const { return read(stub + "/device.txt"); }
  // Removing a file that is not there is no error, so this may be called before any device command
  // has run.
  void clearDevice() const { std::filesystem::remove(stub + "/device.txt"); }

  std::string root, stub, sdk, home;
  std::map<std::string, std::string> env;
  Options opts;
};

// Mixes the two real entries, which have a tab between serial and state, with adb's daemon
// messages, its heading and a blank line. None of those may turn into a device.
constexpr std::string_view kDevices =
    "* daemon not running; starting now at tcp:5037\n"
    "* daemon started successfully\n"
    "List of devices attached\n"
    "emulator-5554\tdevice\n"
    "\n"
    "R58M123\tunauthorized\n";

TEST_F(AndroidTest, FindsTheSdkThroughTheSettings) {
  // ANDROID_HOME without adb, ANDROID_SDK_ROOT with it.
  env["ANDROID_HOME"] = root + "/empty";
  // The first folder has no adb, so New succeeds only if the search goes on to the next one.
  env["ANDROID_SDK_ROOT"] = sdk;
  EXPECT_TRUE(New(opts));
  // The system argument defaults to "darwin", which is why the list ends with the Library folder
  // under the home folder. The two settings come before it, in this order.
  EXPECT_EQ(sdkDirs(opts.Getenv, home),
            (std::vector<std::string>{root + "/empty", sdk, home + "/Library/Android/sdk"}));
  // Now ANDROID_HOME names a folder without adb, and the PATH folder is empty, so nothing is left
  // to find and New gives a null pointer.
  env.erase("ANDROID_SDK_ROOT");
  EXPECT_FALSE(New(opts)) << "no adb anywhere: no Android platform";
  env["PATH"] = sdk + "/platform-tools";
  EXPECT_TRUE(New(opts)) << "adb from PATH";
}

TEST_F(AndroidTest, ListsEmulatorsAvdsAndPhones) {
  write(stub + "/devices.txt", kDevices);
  write(stub + "/avd.emulator-5554", "Pixel_9\nOK\n");
  // The INFO line and the blank line are noise in the emulator's own list; only the two names may
  // become devices.
  write(stub + "/avds.txt", "INFO    | Storing crashdata\nPixel_9\nPixel_Tablet\n\n");
  // Just the tablet gets a config.ini. Pixel_9 has none and so shows the fallbacks: its name with
  // the underscore turned into a space, the plain system name "Android" and the kind "phone".
  ASSERT_TRUE(MakeDirs(home + "/.android/avd/Pixel_Tablet.avd"));
  // The first key has spaces around its equals sign and the others have none, and both forms must
  // be read. The system name "Android API 35" comes from the android-35 part of the image folder.
  write(home + "/.android/avd/Pixel_Tablet.avd/config.ini",
        "avd.ini.displayname = My Tablet\nhw.device.name=pixel_tablet\n"
        "image.sysdir.1=system-images/android-35/google_apis/arm64-v8a/\n");
  // The dump gives the real size lying on its side, 2400 x 1080, and a rate of 60.000004. The
  // expected shape is upright, 1080 wide and 2400 high, with the rate as 60 and the corner radius
  // 96.
  write(stub + "/dumpsys",
        "mode 1 1080 x 2400 x 60.000004\n real 2400 x 1080, RoundedCorner{position=TopLeft, radius=96");
  auto b = backend();
  auto list = b->list(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  const Shape shape{.width = 1080, .height = 2400, .radius = 96, .fps = 60};
  // The whole vector is compared, so order counts: the phone comes before the virtual devices.
  // Only the running emulator has a shape, since a device that is off or has not allowed debugging
  // cannot be asked for its display.
  const std::vector<Device> want = {
      {.id = "android:phone:R58M123",
       .name = "R58M123",
       .platform = "android",
       .state = "off",
       .kind = "phone",
       .physical = true,
       .link = "usb",
       .note = std::string(kNoteUnauthorized)},
      {.id = "android:Pixel_9",
       .name = "Pixel 9",
       .platform = "android",
       .os = "Android",
       .state = "on",
       .kind = "phone",
       .shape = shape},
      {.id = "android:Pixel_Tablet",
       .name = "My Tablet",
       .platform = "android",
       .os = "Android API 35",
       .state = "off",
       .kind = "tablet"},
  };
  EXPECT_EQ(*list, want);
  // The error is built from the same note the list shows, with "devices: " in front, the first
  // letter made small and the last full stop dropped.
  EXPECT_EQ(b->serial(Context::Background(), "phone:R58M123").error().message(),
            "devices: allow debugging on the phone: unlock it and press Allow when it asks");

  // Only the named phone is seen: the emulator is gone from the list and
  // from use.
  env["VARNEL_ADB_SERIALS"] = " R58M123 ,";
  // The allowed serials are fixed when a back-end is built, so the new setting needs a new one.
  // The spaces and the trailing comma in the value must not hide the serial or add an empty one.
  auto only = backend();
  auto phones = only->list(Context::Background());
  ASSERT_TRUE(phones);
  ASSERT_EQ(phones->size(), 3u);
  EXPECT_EQ((*phones)[0].id, "android:phone:R58M123");
  EXPECT_EQ((*phones)[1].id, "android:Pixel_9");
  EXPECT_EQ((*phones)[1].state, "off") << "its running emulator is not seen";
  EXPECT_EQ(only->serial(Context::Background(), "Pixel_9").error().message(), kErrNotRunning);
}

TEST_F(AndroidTest, PhonesFactsAndLinks) {
  // Covers two kinds of wireless serial, an address with a port and a TLS service name, and an
  // emulator for which no AVD name file is written.
  write(stub + "/devices.txt",
        "List of devices attached\n192.168.1.20:5555\tdevice\nemulator-5556\tdevice\n"
        "adb-R58M123-AbCdEf._adb-tls-connect._tcp\toffline\n");
  write(stub + "/prop.ro.product.manufacturer", "samsung");
  write(stub + "/prop.ro.product.model", "SM-S921B");
  write(stub + "/prop.ro.build.version.release", "14");
  write(stub + "/prop.ro.build.characteristics", "phone");
  write(stub + "/prop.ro.build.version.release.x", "");
  auto b = backend();
  auto list = b->list(Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, Device> byId;
  // Indexed by id, so the checks below do not depend on the order of the list.
  for (const Device& d : *list) byId[d.id] = d;
  const Device& wifi = byId["android:phone:192.168.1.20:5555"];
  EXPECT_EQ(wifi.link, "wifi");
  EXPECT_EQ(wifi.name, "samsung SM-S921B") << "a device name of null";
  EXPECT_EQ(wifi.model, "samsung SM-S921B");
  EXPECT_EQ(wifi.os, "Android 14");
  const Device& tls = byId["android:phone:adb-R58M123-AbCdEf._adb-tls-connect._tcp"];
  EXPECT_EQ(tls.link, "wifi");
  EXPECT_EQ(tls.note, "The phone is offline. Reconnect it, or turn wireless debugging off and on.");
  // An emulator whose AVD name cannot be read lists as a phone on usb.
  EXPECT_EQ(byId["android:phone:emulator-5556"].link, "usb");
  EXPECT_EQ(linkOf("R58M123"), "usb");
  // Only the final full stop is dropped from the note; the one after "offline" stays, as does the
  // capital of the second sentence.
  EXPECT_EQ(
      b->serial(Context::Background(), "phone:adb-R58M123-AbCdEf._adb-tls-connect._tcp").error().message(),
      "devices: the phone is offline. Reconnect it, or turn wireless debugging off and on");
  EXPECT_EQ(b->serial(Context::Background(), "phone:GONE").error().message(), kErrGoneNow);

  // Facts are read once.
  const std::string before = read(stub + "/calls.txt");
  // The record of calls grows at its end, so the text past the old length is what the second
  // listing ran. The property reads of the first listing must be missing there, because a phone's
  // facts are kept.
  ASSERT_TRUE(b->list(Context::Background()));
  const std::string after = read(stub + "/calls.txt").substr(before.size());
  EXPECT_EQ(after.find("getprop ro.product.manufacturer"), std::string::npos) << after;
}

TEST_F(AndroidTest, ShellWordsReachTheDeviceWhole) {
  write(stub + "/devices.txt", "List of devices attached\nR58M123\tdevice\n");
  auto b = backend();
  // Packs together what a shell would act on: quotes, a command substitution, a semicolon, a
  // backslash, backticks and a leading dash. The percent sign is there because `input text` gives
  // it a meaning of its own.
  const std::string nasty = "-it's \"$(id)\"; rm -rf / \\ `x` 50%";
  ASSERT_TRUE(b->typeText(Context::Background(), "phone:R58M123", nullptr, nasty));
  // The stub puts each argument in its own brackets, so a single pair around the text shows that
  // the shell neither split nor expanded it. Spaces arrive as %s, which `input` turns back into
  // spaces, and "50%" arrives as "50\%" so that its sign stays literal.
  EXPECT_EQ(device(), "input [text] [-it's%s\"$(id)\";%srm%s-rf%s/%s\\%s`x`%s50\\%]\n");

  clearDevice();
  // A newline cannot travel inside the text, so the line is sent first and the Enter key, key
  // event 66, follows as a second command.
  ASSERT_TRUE(b->typeText(Context::Background(), "phone:R58M123", nullptr, "a b\n"));
  EXPECT_EQ(device(), "input [text] [a%sb]\ninput [keyevent] [66]\n");

  clearDevice();
  EXPECT_EQ(b->typeText(Context::Background(), "phone:R58M123", nullptr, "é").error().message(),
            kErrPlainText);
  EXPECT_EQ(device(), "") << "refused before anything runs";

  // A harmless word stays bare. Other words go into single quotes, where an inner quote must close
  // them, be escaped and open them again. An empty word becomes '' because it would otherwise
  // vanish from the command line.
  EXPECT_EQ(shellQuote("com.android.settings"), "com.android.settings");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

TEST_F(AndroidTest, TapsAndSwipesFromAPolledScreen) {
  write(stub + "/devices.txt", "List of devices attached\nR58M123\tdevice\n");
  auto b = backend();
  FakeClock clock;
  std::pair<int, int> size{1080, 2400};
  // The size is read through a function, and the lambda holds a reference, so changing `size`
  // later in the test changes what this same gesture sees.
  gesture g(b.get(), "R58M123", [&] { return size; });
  // The gesture reads the back-end's clock; this one is real, so only the
  // distance decides between the two below.
  ASSERT_TRUE(g.touch("down", 0.5, 0.5));
  ASSERT_TRUE(g.touch("up", 0.5, 0.5));
  EXPECT_EQ(device(), "input [tap] [540] [1200]\n");
  clearDevice();
  ASSERT_TRUE(g.touch("down", 0.5, 0.5));
  ASSERT_TRUE(g.touch("move", 0.55, 0.5));
  ASSERT_TRUE(g.touch("up", 0.6, 0.5));
  // The swipe runs from the down point to the up point, and the move between them adds no command.
  // The numbers fit scaling by the size less one and rounding: 0.5 * 1079 = 539.5 gives 540, and
  // 0.6 * 1079 = 647.4 gives 647. The last word is the duration in milliseconds, which stays 100
  // however fast the three calls run.
  EXPECT_EQ(device(), "input [swipe] [540] [1200] [647] [1200] [100]\n");
  // Positions are fractions of the screen, so anything past 1 is refused, however little. The
  // refused down leaves no finger down, which the next check relies on.
  EXPECT_EQ(g.touch("down", 1.0001, 0.5).error().message(), kErrOutside);
  clearDevice();
  ASSERT_TRUE(g.touch("up", 0.5, 0.5));
  EXPECT_EQ(device(), "") << "an up with no finger down";
  // With no known size the down is still accepted, since nothing is sent until the finger lifts.
  // The up then has nothing to scale by and fails.
  size = {0, 0};
  ASSERT_TRUE(g.touch("down", 0.5, 0.5));
  EXPECT_EQ(g.touch("up", 0.5, 0.5).error().message(), kErrNoTouches);
}

// Two turns are made before giving back, to show that the settings saved at the first turn are
// kept. Had the second turn saved again, the phone would get back rotation 1 with automatic
// rotation off, not 0 with it on.
TEST_F(AndroidTest, APhonesRotationIsGivenBack) {
  write(stub + "/devices.txt", "List of devices attached\nR58M123\tdevice\n");
  write(stub + "/setting.user_rotation", "0");
  write(stub + "/setting.accelerometer_rotation", "1");
  auto b = backend();
  ASSERT_TRUE(b->press(Context::Background(), "phone:R58M123", nullptr, "rotate"));
  ASSERT_TRUE(b->press(Context::Background(), "phone:R58M123", nullptr, "rotate"));
  EXPECT_EQ(read(stub + "/setting.user_rotation"), "2\n");
  EXPECT_EQ(read(stub + "/setting.accelerometer_rotation"), "0\n");
  // Takes the bare adb serial, not the "phone:" id that press takes.
  b->giveBack("R58M123");
  EXPECT_EQ(read(stub + "/setting.user_rotation"), "0\n");
  EXPECT_EQ(read(stub + "/setting.accelerometer_rotation"), "1\n");
  clearDevice();
  b->giveBack("R58M123");
  EXPECT_EQ(device(), "") << "given back once";
}

TEST_F(AndroidTest, OperationsAndTheirErrors) {
  write(stub + "/devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
  write(stub + "/avd.emulator-5554", "Pixel_9\nOK\n");
  auto b = backend();
  const Context& bg = Context::Background();
  EXPECT_EQ(b->install(bg, "Pixel_9", "app.apk").error().message(), kErrNotApk);
  // The ending is matched with its case, so .APK is refused as well as a path that is not whole.
  EXPECT_EQ(b->install(bg, "Pixel_9", "/x/app.APK").error().message(), kErrNotApk);
  ASSERT_TRUE(b->install(bg, "Pixel_9", "/x/app.apk"));
  EXPECT_NE(read(stub + "/calls.txt").find("-s emulator-5554 install -r /x/app.apk"), std::string::npos);
  // This phone is not in the device list at all, yet the answer is about it being the person's
  // own. The refusal therefore comes before the phone is looked up.
  EXPECT_EQ(b->shutdown(bg, "phone:R58M123").error().message(), kErrOwnPhone);
  EXPECT_TRUE(b->shutdown(bg, "Pixel_8")) << "not running counts as stopped";
  EXPECT_EQ(b->screenshot(bg, "Pixel_8").error().message(), kErrNotRunning);
  // The stub's device list still names the emulator afterwards, so the steps below go on treating
  // Pixel_9 as running.
  ASSERT_TRUE(b->shutdown(bg, "Pixel_9"));
  EXPECT_EQ(b->press(bg, "Pixel_9", nullptr, "fly").error().message(), kErrNoButton);
  clearDevice();
  ASSERT_TRUE(b->press(bg, "Pixel_9", nullptr, "back"));
  EXPECT_EQ(device(), "input [keyevent] [4]\n");

  // No launcher activity can be resolved yet, so the app is opened through monkey. Once the
  // resolve file is written, the same call starts the named activity with `am start`.
  write(stub + "/monkey", "Events injected: 1\n");
  ASSERT_TRUE(b->launch(bg, "Pixel_9", "com.example.app")) << "by monkey";
  write(stub + "/resolve", "priority=0 preferredOrder=0\ncom.example.app/.MainActivity\n");
  clearDevice();
  ASSERT_TRUE(b->launch(bg, "Pixel_9", "com.example.app"));
  EXPECT_NE(device().find("am [start] [-n] [com.example.app/.MainActivity]"), std::string::npos);
  // An activity that belongs to a different package is not taken as the app's own; the empty
  // result means none was found.
  EXPECT_EQ(launcherActivity("x\ncom.other/.Main\n", "com.example.app"), "");

  Image img{.width = 2, .height = 2, .rgba = Pixels(16, 9)};
  write(stub + "/shot.png", *encodePNG(img));
  EXPECT_EQ(*b->screenshot(bg, "Pixel_9"), *encodePNG(img));
  // The frame has the width of the small picture in shot.png, which shows that this screen is fed
  // from screenshots.
  auto s = b->screen(bg, "Pixel_9");
  ASSERT_TRUE(s);
  auto f = (*s)->next(bg, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 2);
  (*s)->close();

  write(stub + "/devices.fail", "cannot connect to daemon");
  EXPECT_EQ(b->list(bg).error().message(),
            "devices: adb could not list the Android devices: cannot connect to daemon");
}

TEST_F(AndroidTest, BootPollsEveryTwoSecondsFor180) {
  // The list begins empty, so boot has to start the emulator and then find it. The boot-completed
  // property is already 1, which lets this first boot end soon on the real clock.
  write(stub + "/devices.txt", "List of devices attached\n");
  write(stub + "/boots.txt", "emulator-5554\tdevice\n");
  write(stub + "/avd.emulator-5554", "Pixel_9\n");
  write(stub + "/prop.sys.boot_completed", "1");
  auto b = backend();
  ASSERT_TRUE(b->boot(Context::Background(), "Pixel_9"));
  EXPECT_EQ(read(stub + "/emulator.txt"), "-avd Pixel_9 -no-window -no-audio -no-boot-anim\n");

  // Without the property the system never reports that it is up, so the second boot can end only
  // by running out of time.
  std::filesystem::remove(stub + "/prop.sys.boot_completed");
  FakeClock clock;
  // Must be set before the back-end is built, because the back-end keeps its own copy of the
  // options.
  opts.Clock = &clock;
  auto slow = backend();
  std::atomic<bool> done = false;
  Status st;
  // The boot blocks on the fake clock, so it needs a thread of its own while this one moves the
  // time. `st` is read only after the join.
  std::thread t([&] {
    st = slow->boot(Context::Background(), "Pixel_9");
    done = true;
  });
  int polls = 0;
  while (!done) {
    // Time moves only once two waits are pending on the clock; moving it earlier would count a
    // step the boot had not begun to wait for. The 200 ms limit is real time and lets the loop
    // look at `done` again after the boot has returned.
    if (!clock.WaitForPending(2, milliseconds(200))) continue;
    clock.Advance(android::kBootPoll);
    ++polls;
  }
  t.join();
  EXPECT_EQ(st.error().message(), kErrNotFinished);
  // 180 seconds in steps of 2 seconds makes 90.
  EXPECT_EQ(polls, 90);
  // adb is now found through PATH alone, so there is a back-end but no emulator program. The boot
  // fails at once and never waits on the fake clock.
  env.erase("ANDROID_HOME");
  env["PATH"] = sdk + "/platform-tools";
  EXPECT_EQ(backend()->boot(Context::Background(), "Pixel_9").error().message(), kErrNoEmulator);
}

// The device tools and the log reach the emulator through the manager, the
// adb stand-in and its device commands.
TEST_F(AndroidTest, ToolsAndLogsThroughTheManager) {
  write(stub + "/devices.txt", "List of devices attached\nemulator-5554\tdevice\nR58M123\tdevice\n");
  write(stub + "/avd.emulator-5554", "Pixel_9\nOK\n");
  write(stub + "/setting.font_scale", "1.0");
  // The outer layout has no text and cannot be clicked, so of the two nodes only the Pay button
  // should be reported as an element.
  write(stub + "/ui.xml",
        "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"
        "<node text=\"\" package=\"com.example.shop\" class=\"android.widget.FrameLayout\" "
        "bounds=\"[0,0][1080,2400]\"><node text=\"Pay\" resource-id=\"com.example.shop:id/pay\" "
        "class=\"android.widget.Button\" package=\"com.example.shop\" clickable=\"true\" "
        "bounds=\"[270,1200][810,1440]\"/></node></hierarchy>");
  write(stub + "/dumpsys.window",
        "  mCurrentFocus=Window{5e1c u0 com.example.shop/com.example.shop.MainActivity}\n");
  write(stub + "/pidof.com.example.shop", "4242\n");
  write(stub + "/logcat.txt", "one\ntwo\nthree\n");
  Options o = opts;
  o.Platforms = {Maker()};
  auto m = Manager::New(o);
  const Context& bg = Context::Background();
  const std::string emu = "android:Pixel_9";

  struct row {
    ToolCall call;
    std::string device;  // a device command it ran, or ""
    std::string adb;     // an adb call it made, or ""
    std::string event;
  };
  // Each row pairs a tool call with the exact command it must become. The size "large" maps to the
  // scale 1.15, `geo fix` takes the longitude before the latitude, and the push text must arrive
  // as one unexpanded word.
  const std::vector<row> rows = {
      {{.name = "set", .key = "text_size", .value = "large"},
       "settings [put] [system] [font_scale] [1.15]",
       "",
       "Set text size to large"},
      {{.name = "location", .lat = 52.52, .lng = 13.405}, "", "emu geo fix 13.405000 52.520000", ""},
      {{.name = "push", .app = "com.example.shop", .title = "Hi", .text = "it's $(id)"},
       "cmd [notification] [post] [-S] [bigtext] [-t] [Hi] [varnel] [it's $(id)]",
       "",
       ""},
      {{.name = "permission", .app = "com.example.shop", .action = "grant", .service = "camera"},
       "pm [grant] [com.example.shop] [android.permission.CAMERA]",
       "",
       ""},
  };
  for (const row& r : rows) {
    clearDevice();
    std::filesystem::remove(stub + "/calls.txt");
    // Events are asked for from this number on, so that only those of the current row are counted.
    const uint64_t before = m->eventSeq();
    auto out = m->Tool(bg, emu, "agent", r.call);
    ASSERT_TRUE(out) << r.call.name << ": " << out.error().message();
    if (!r.device.empty()) {
      EXPECT_NE(device().find(r.device), std::string::npos) << r.call.name << "\n" << device();
    }
    if (!r.adb.empty()) {
      EXPECT_NE(read(stub + "/calls.txt").find(r.adb), std::string::npos) << read(stub + "/calls.txt");
    }
    auto events = m->Events(emu, before);
    if (r.call.name == "set") {
      EXPECT_EQ(std::get<Settings>(*out).at("text_size"), "large") << "the settings read afresh";
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].text, r.event);
      EXPECT_EQ(events[0].who, "agent");
    } else {
      EXPECT_EQ(events.size(), 1u) << r.call.name << " notes what it did";
    }
  }

  auto elements = m->Tool(bg, emu, "agent", {.name = "elements"});
  ASSERT_TRUE(elements) << elements.error().message();
  EXPECT_EQ(std::get<Elements>(*elements).app, "com.example.shop");
  ASSERT_EQ(std::get<Elements>(*elements).elements.size(), 1u);
  EXPECT_EQ(std::get<Elements>(*elements).elements[0].label, "Pay");
  EXPECT_FALSE(std::filesystem::exists(stub + "/files" + std::string(kUIDumpPath))) << "the dump is removed";
  auto front = m->Tool(bg, emu, "agent", {.name = "foreground"});
  ASSERT_TRUE(front) << front.error().message();
  EXPECT_EQ(std::get<Foreground>(*front).app, "com.example.shop");

  // "KO" from the emulator's console is a failure, and notes nothing.
  write(stub + "/geo", "KO: bad arguments\n");
  const uint64_t seq = m->eventSeq();
  EXPECT_FALSE(m->Tool(bg, emu, "agent", {.name = "location", .lat = 1, .lng = 2}));
  // An unchanged number shows that the failed call left no event behind.
  EXPECT_EQ(m->eventSeq(), seq);

  // A phone's location is refused before adb is asked anything.
  std::filesystem::remove(stub + "/calls.txt");
  auto phone = m->Tool(bg, "android:phone:R58M123", "agent", {.name = "location", .lat = 1, .lng = 2});
  ASSERT_FALSE(phone);
  EXPECT_EQ(phone.error().message(), kErrPhoneLocation);
  EXPECT_EQ(read(stub + "/calls.txt").find("geo"), std::string::npos);

  // The log of one app is read by its pid.
  std::filesystem::remove(stub + "/calls.txt");
  // Asks for two of the three lines in the log; the last two come back, without the final newline.
  auto logs = m->Logs(bg, emu, "com.example.shop", 2);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(*logs, "two\nthree");
  EXPECT_NE(read(stub + "/calls.txt").find("-s emulator-5554 logcat -d -t 2 --pid=4242"), std::string::npos);
  // No pid file exists for this app, so its process is not found and the error names the tool that
  // opens it.
  auto notRunning = m->Logs(bg, emu, "com.example.other", 2);
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().message(),
            "devices: com.example.other is not running; open it with device_launch first");
}

// Debian's adb with the stand-in device of testing/fakeadbd on loopback:
// every command the back-end runs goes through the real client, server and
// transport protocol.
TEST_F(AndroidTest, DebianAdbDrivesAWifiPhone) {
  if (!varnel::testing::RealAdb::Here()) GTEST_SKIP() << "Debian's adb is not here (scripts/install-deps)";
  // The old link has to go first, since making a link over an existing path fails.
  std::filesystem::remove(sdk + "/platform-tools/adb");
  std::filesystem::create_symlink(varnel::testing::RealAdb::kAdb, sdk + "/platform-tools/adb");
  const std::string bin = root + "/device-bin";
  ASSERT_TRUE(MakeDirs(bin));
  // One stub script is linked under each command's name in the folder handed to the fake device.
  for (const char* c : {"getprop", "settings", "input", "dumpsys", "pidof", "screencap"}) {
    std::filesystem::create_symlink(varnel::testing::SourceDir() + "/testing/stubs/android-device",
                                    bin + "/" + c);
  }
  write(stub + "/prop.ro.product.manufacturer", "Google");
  write(stub + "/prop.ro.product.model", "Pixel 8");
  write(stub + "/prop.ro.build.version.release", "15");
  write(stub + "/setting.font_scale", "1.0");
  // The picture is 108 x 240 with four bytes to a pixel. The tap further down at 54, 120 lands on
  // the same numbers on the device, so no scaling shows.
  Image img{.width = 108, .height = 240, .rgba = Pixels(108 * 240 * 4, 200)};
  write(stub + "/shot.png", *encodePNG(img));

  varnel::testing::RealAdb adb;
  std::string why;
  ASSERT_TRUE(adb.Start(FAKEADBD, bin, &why)) << why;
  const std::string serial = adb.serial();
  // One limit covers the whole test, so that real processes that hang end in an error and not in a
  // test that never stops.
  auto [limit, cancel] = WithTimeout(Context::Background(), seconds(60));

  Options o = opts;
  o.Platforms = {Maker()};
  auto m = Manager::New(o);
  const std::string id = "android:phone:" + serial;
  auto phone = m->Get(limit, id);
  ASSERT_TRUE(phone) << phone.error().message();
  EXPECT_EQ(phone->state, "on");
  EXPECT_EQ(phone->link, "wifi");
  EXPECT_EQ(phone->model, "Google Pixel 8");
  EXPECT_EQ(phone->os, "Android 15");

  // A command's words reach the device's /bin/sh whole.
  const std::string odd = "it's \"$(id)\"; \\ `x` -n";
  // printf gives back its argument as the device's shell saw it, so equal text means that quoting
  // on the way out and output on the way back both kept every character.
  CmdOutput echoed = backend()->shell(limit, serial, {"printf", "%s", odd});
  ASSERT_TRUE(echoed.status) << echoed.status.error().message();
  EXPECT_EQ(echoed.out, odd);
  clearDevice();
  ASSERT_TRUE(m->Type(limit, id, "it's $(id); ok"));
  EXPECT_EQ(device(), "input [text] [it's%s$(id);%sok]\n");

  // A tap in the agent's picture, which comes through exec-out.
  clearDevice();
  ASSERT_TRUE(m->AgentTap(limit, id, 54, 120));
  EXPECT_NE(device().find("input [tap] [54] [120]\n"), std::string::npos) << device();

  // A tool, and an exit status carried back by the shell protocol.
  auto set = m->Tool(limit, id, "agent", {.name = "set", .key = "text_size", .value = "large"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(std::get<Settings>(*set).at("text_size"), "large");
  EXPECT_NE(device().find("settings [put] [system] [font_scale] [1.15]"), std::string::npos) << device();
  auto logs = m->Logs(limit, id, "com.example.gone", 10);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().message(),
            "devices: com.example.gone is not running; open it with device_launch first");
  m->Close();
  cancel();
}

// pm prints the sentence that says why above a stack trace, and a failed
// command's error keeps only its last lines: an agent's grant of photos to
// an app that asked only for pictures passes over the refusal for videos,
// and a refusal for another reason still reads as its error's last lines.
TEST_F(AndroidTest, APermissionRefusedUnderPmsTraceIsPassedOver) {
  if (!varnel::testing::HaveNodeModule("@modelcontextprotocol/sdk"))
    GTEST_SKIP() << "the MCP SDK is not installed";
  write(stub + "/devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
  write(stub + "/avd.emulator-5554", "Pixel_9\n");
  write(stub + "/avds.txt", "Pixel_9\n");
  // These three lines fill the part of the output that a failed command's error keeps. The
  // sentence with the reason stands above them and so is not in that error, which is what makes
  // the case hard.
  const std::string trace =
      "\tat com.android.server.pm.permission.PermissionManagerServiceImpl.grantRuntimePermissionInternal("
      "PermissionManagerServiceImpl.java:1442)\n"
      "\tat com.android.server.pm.permission.PermissionManagerServiceImpl.grantRuntimePermission("
      "PermissionManagerServiceImpl.java:1329)\n"
      "\tat com.android.server.pm.PackageManagerShellCommand.runGrantRevokePermission("
      "PackageManagerShellCommand.java:2879)\n";
  Options o = opts;
  o.Platforms = {Maker()};
  auto m = Manager::New(o);
  m->SetOwner("u1", "Ann");
  MCP mcp(m);
  ASSERT_TRUE(mcp.Start());
  auto g = mcp.GrantAs("th", "u1");
  varnel::testing::McpAgent agent;
  std::string why;
  ASSERT_TRUE(agent.Start(g.entry.text, &why)) << why;
  const std::string args =
      R"({"device":"android:Pixel_9","action":"grant","service":"photos","app":"com.a.b"})";

  write(stub + "/pm.err",
        "Exception occurred while executing 'grant':\njava.lang.SecurityException: Package com.a.b has not "
        "requested permission android.permission.READ_MEDIA_VIDEO\n" +
            trace);
  auto passed = agent.Call(1, "device_permission", args);
  EXPECT_FALSE(passed.error) << passed.text << passed.failed;
  EXPECT_EQ(passed.text, "Done. Some changes stop the app; open it again with device_launch.");
  // Shows that the grant for videos really was tried and refused, and was not simply left out.
  EXPECT_NE(device().find("pm [grant] [com.a.b] [android.permission.READ_MEDIA_VIDEO]"), std::string::npos);

  write(stub + "/pm.err",
        "Exception occurred while executing 'grant':\njava.lang.SecurityException: grant requires "
        "android.permission.GRANT_RUNTIME_PERMISSIONS\n" +
            trace);
  auto refused = agent.Call(2, "device_permission", args);
  EXPECT_TRUE(refused.error);
  // The agent sees the kept tail, which is the trace without its final newline.
  EXPECT_EQ(refused.text, "the permission did not change: " + trace.substr(0, trace.size() - 1));
  g.revoke();
  mcp.Close();
  m->Close();
}

TEST(DisplayShapeTest, ReadsTheDump) {
  // The longer side is taken as the height. Without a mode line or a rounded corner, the rate and
  // the radius keep their default values.
  EXPECT_EQ(parseDisplayShape("real 2400 x 1080"), (Shape{.width = 1080, .height = 2400}));
  EXPECT_EQ(parseDisplayShape("nothing"), std::nullopt);
  EXPECT_EQ(avdTitle({}, "Pixel_9_Pro"), "Pixel 9 Pro");
  EXPECT_EQ(avdSystem({}), "Android");
  // With no tag to go by, a virtual device counts as a phone.
  EXPECT_EQ(avdKind({}), "phone");
  EXPECT_EQ(avdKind({{"tag.id", "android-wear"}}), "watch");
  EXPECT_EQ(avdKind({{"tag.id", "google-tv"}}), "tv");
  EXPECT_EQ(parseSerials(" a, b ,,c"), (std::set<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace varnel::devices::androidsdk
