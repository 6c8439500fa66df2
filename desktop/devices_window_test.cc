// The window's live device viewer end to end: the built varnel-core in
// development mode, an Android SDK whose adb is the stand-in with one
// emulator, and Node's ws as the window's panel, dialling the window proxy
// with the secret cookie from the development file the core wrote.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/devices/image.h"
#include "internal/devices/viewer.h"
#include "testing/device_viewer.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::DeviceViewer;
using testing::WaitUntil;

constexpr char kBinary[] = VARNEL_CORE_BINARY;

struct DevFile {
  std::string cookie, origin, secret;
};
VARNEL_RECORD(DevFile, FIELD(cookie), FIELD(origin), FIELD(secret));

// A picture of the emulator's screen, in one colour.
std::string shot(uint8_t shade) {
  devices::Image img{.width = 200, .height = 400};
  img.rgba.assign(200 * 400 * 4, shade);
  for (size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return *devices::encodePNG(img);
}

// A core with its own home, profile and development file; the emulator
// "Pixel_9" runs behind the stand-in adb.
struct Window {
  Window() : root(testing::MakeTempDir("devices-window")), dir(root + "/profile") {
    const std::string sdk = root + "/sdk";
    EXPECT_TRUE(MakeDirs(root + "/home"));
    EXPECT_TRUE(MakeDirs(root + "/bin"));
    EXPECT_TRUE(MakeDirs(stub));
    EXPECT_TRUE(MakeDirs(sdk + "/platform-tools"));
    std::filesystem::create_symlink(testing::SourceDir() + "/testing/stubs/adb", sdk + "/platform-tools/adb");
    testing::WriteFile(stub + "/devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
    testing::WriteFile(stub + "/avd.emulator-5554", "Pixel_9\nOK\n");
    testing::WriteFile(stub + "/shot.png", shot(40));
    EnvList base = EnvWithout(
        Environ(), {"VARNEL_DESKTOP_PROFILE", "VARNEL_DESKTOP_KEYRING_SERVICE", "VARNEL_UPDATE_MARKER",
                    "DBUS_SESSION_BUS_ADDRESS", "ANDROID_SDK_ROOT", "VARNEL_SCRCPY_SERVER"});
    // PATH: the tools the stand-ins run, and no adb of this machine's.
    auto p = Process::Start(
        Context::Background(),
        {.argv = {kBinary},
         .env =
             EnvWith(std::move(base), {"HOME=" + root + "/home", "XDG_CONFIG_HOME=" + root + "/config",
                                       "VARNEL_DESKTOP_DIR=" + dir, "VARNEL_HUB=" + hub->URL(),
                                       "VARNEL_DESKTOP_DEV_FILE=" + root + "/dev.json", "ANDROID_HOME=" + sdk,
                                       "VARNEL_ADB_STUB=" + stub, "PATH=" + root + "/bin:/usr/bin:/bin"})});
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc = std::move(*p);
  }
  ~Window() {
    if (proc && ::kill(proc->Pid(), SIGTERM) == 0) {
      ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
      (void)proc->WaitNoReap(ctx);
      (void)proc->Wait();
    }
  }
  // The development file, once the started core wrote it.
  std::optional<DevFile> devFile() {
    std::optional<DevFile> got;
    WaitUntil([&] {
      auto text = ReadFile(root + "/dev.json");
      if (!text) return false;
      auto f = DecodeJson<DevFile>(*text);
      if (f && !f->secret.empty()) got = *f;
      return got.has_value();
    });
    return got;
  }
  std::string log() const {
    auto text = ReadFile(dir + "/varnel.log");
    return text ? *text : "";
  }

  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::string root, dir;
  std::string stub = root + "/adb";
  std::unique_ptr<Process> proc;
};

double ms(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

TEST(DevicesWindow, TheWindowsPanelWatchesAndTouchesThroughTheProxy) {
  if (!testing::HaveNodeModule("ws")) GTEST_SKIP() << "Node's ws is not installed";
  Window w;
  ASSERT_TRUE(w.proc);
  auto dev = w.devFile();
  ASSERT_TRUE(dev) << w.log();
  ASSERT_TRUE(dev->origin.starts_with("http://")) << dev->origin;
  const std::string url = "ws://" + dev->origin.substr(7) + std::string(devices::kLivePath);
  const std::string cookie = dev->cookie + "=" + dev->secret;

  {
    // Without the window's secret the proxy turns it away; with it, the
    // route still wants the window's own Origin.
    DeviceViewer stranger(url, dev->origin);
    DeviceViewer foreign(url, "http://evil.example", cookie);
    size_t a = 0, b = 0;
    EXPECT_EQ(stranger.line("REFUSED", a), "REFUSED 403");
    EXPECT_EQ(foreign.line("REFUSED", b), "REFUSED 403");
  }

  DeviceViewer panel(url, dev->origin, cookie);
  size_t at = 0;
  panel.line("OPEN", at);
  const std::string list = panel.line("T {\"type\":\"devices\"", at);
  EXPECT_NE(list.find("\"android:Pixel_9\""), std::string::npos) << list;
  panel.say(R"({"type":"watch","id":"android:Pixel_9"})");
  const std::string screen = panel.line("T {\"type\":\"screen\"", at);
  EXPECT_NE(screen.find("\"width\":200"), std::string::npos) << screen;
  // Each picture is a JPEG, and the next one waits for the panel's ack.
  std::string first = panel.line("B ", at);
  EXPECT_NE(first.find(" \xc3\xbf "), std::string::npos) << first;  // 0xFF, JPEG's first byte
  double last = ms(first);
  for (uint8_t shade : {90, 140}) {
    testing::WriteFile(w.stub + "/shot.png", shot(shade));
    panel.say(R"({"type":"ack"})");
    const std::string next = panel.line("B ", at);
    EXPECT_GE(ms(next) - last, 30.0) << "40 ms apart, seen with the panel's jitter";
    last = ms(next);
  }

  panel.say(R"({"type":"touch","phase":"down","x":0.5,"y":0.5})");
  panel.say(R"({"type":"touch","phase":"up","x":0.5,"y":0.5})");
  EXPECT_TRUE(WaitUntil([&] {
    return testing::ReadFile(w.stub + "/device.txt").find("input [tap] [100] [200]") != std::string::npos;
  })) << testing::ReadFile(w.stub + "/device.txt");
  // The panel is told of it in the device's event log: the "events" list
  // sent on watching may come before or after the pictures, then "event".
  std::string note;
  for (int i = 0; i < 3 && note.find("Tapped at 50%, 50%") == std::string::npos; ++i)
    note = panel.line("T {\"type\":\"event", at);
  EXPECT_NE(note.find("Tapped at 50%, 50%"), std::string::npos) << note;

  // Too long a message ends the connection.
  panel.say("big 65537");
  EXPECT_TRUE(panel.line("CLOSE", at).starts_with("CLOSE ")) << panel.said();
}

}  // namespace
}  // namespace varnel::desktop
