#include "internal/devicework/devicework.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/artifact/artifact.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/workers.h"
#include "internal/devices/androidsdk/scrcpy.h"
#include "internal/devices/errors.h"
#include "internal/devices/fakes_test.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"
#include "testing/zip_fixtures.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using devices::testing::dev;
using devices::testing::managerOver;
using devices::testing::scripted;

// The same text fills all three identity fields, so grant("vera", true) is vera's grant with
// "watch":true added. "owner" matches the owner the machines below are given. No session is set,
// so runsHere answers false for these requests.
std::string grant(std::string_view who, bool watch = false) {
  return fmt::format(R"({{"user_id":"{0}","person":"{0}","name":"{0}"{1}}})", who,
                     watch ? R"(,"watch":true)" : "");
}

// One runner as New composes it, with a simulator and the fake hub's
// address for app builds.
struct machine {
  // The scripted simulator offers one running device, "ios:A". With `withDevices` false the runner
  // gets no device host at all; with `offer` false it has one, but its owner does not share the
  // devices.
  explicit machine(bool withDevices = true, bool offer = true, std::string hubURL = "") {
    ios->set({.devices = {dev("ios:A", "iPhone A", "on")}});
    start(managerOver(ios, nullptr, RealClock()), withDevices, offer, {}, std::move(hubURL));
  }
  // Over the given manager, offering these phones too.
  explicit machine(std::shared_ptr<devices::Manager> over, std::vector<std::string> phones = {}) {
    start(std::move(over), true, true, std::move(phones), "");
  }
  // Runs in the constructor body, after the members with initialisers (folder, hub, ios) are
  // ready. The sharing settings and the owner are put on the manager before the runner is made
  // over it.
  void start(std::shared_ptr<devices::Manager> over, bool withDevices, bool offer,
             std::vector<std::string> phones, std::string hubURL) {
    m = std::move(over);
    store = std::make_shared<devices::LocalStore>("", nullptr);
    EXPECT_TRUE(store->Set({.offer = offer, .phones = std::move(phones), .shared_use = true}));
    m->SetLocal(store);
    m->SetOwner("owner", "Olive");
    Options o;
    o.UserID = "owner";
    o.Name = "Studio";
    o.Log = Logger::Memory();
    o.Folders = {folder};
    // The default address ends in a slash, which artifactsURL has to strip before it adds its
    // path.
    o.HubURL = hubURL.empty() ? hub->URL() + "/" : hubURL;
    o.Token = "machine-token";
    if (withDevices) o.Devices = DevicesHost(m, "Studio");
    r = Runner::New(std::move(o));
  }
  // Sent on a connection whose context is `ctx`.
  std::string send(const std::string& kind, const std::string& sub, const std::string& key = "devices",
                   const Context& ctx = Context::Background()) {
    const std::string id = "r" + std::to_string(++n);
    // An empty `sub` leaves the part out: the data is then just {"kind":"devices"}, which is how a
    // request without a body is made.
    std::string data =
        fmt::format(R"({{"kind":"{}"{}}})", kind, sub.empty() ? "" : ",\"" + key + "\":" + sub);
    r->handle(ctx, Frame{"request", id, "", "owner", RawJson{data}});
    return id;
  }
  Response ask(const std::string& kind, const std::string& sub, const std::string& key = "devices") {
    return answerOf(send(kind, sub, key));
  }
  // Polls the outbox for the response with this id. If none comes or it does not decode, the
  // expectation fails and an empty Response is returned, so a later check for an empty error alone
  // proves nothing.
  Response answerOf(const std::string& id) {
    Frame got;
    EXPECT_TRUE(varnel::testing::WaitUntil([&] {
      for (Frame& f : r->outbox().frames()) {
        if (f.type == "response" && f.id == id) {
          got = f;
          return true;
        }
      }
      return false;
    }));
    auto resp = DecodeJson<Response>(got.data.text);
    EXPECT_TRUE(resp) << got.data.text;
    return resp ? *resp : Response{};
  }
  std::string folder = varnel::testing::MakeTempDir("session");
  std::unique_ptr<varnel::testing::FakeHub> hub = varnel::testing::FakeHub::Start();
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  std::shared_ptr<devices::Manager> m;
  std::shared_ptr<devices::LocalStore> store;
  std::unique_ptr<Runner> r;
  int n = 0;
};

// An Android SDK whose adb and emulator are the stand-ins of testing/stubs,
// answering from the folder `stub`: the AVD Pixel_9 runs as the emulator
// emulator-5554. The manager over it is made as the desktop makes it, its
// scrcpy server files being those `pins` accept.
struct androidSdk {
  explicit androidSdk(const devices::androidsdk::scrcpyPins& pins = {}, Duration keep = Duration::zero()) {
    for (const char* d : {"/stub", "/sdk/platform-tools", "/sdk/emulator", "/home/.android/avd", "/bin"})
      EXPECT_TRUE(MakeDirs(root + d));
    const std::string stubs = varnel::testing::SourceDir() + "/testing/stubs";
    fs::create_symlink(stubs + "/adb", root + "/sdk/platform-tools/adb");
    fs::create_symlink(stubs + "/emulator", root + "/sdk/emulator/emulator");
    ::setenv("VARNEL_ADB_STUB", stub.c_str(), 1);
    // A PATH of its own: this machine may have Debian's adb and scrcpy.
    env = {{"ANDROID_HOME", root + "/sdk"}, {"PATH", root + "/bin"}};
    // The three files tell one story: adb lists emulator-5554 as attached, that serial answers to
    // the name Pixel_9, and Pixel_9 is among the known AVDs.
    write("devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
    write("avd.emulator-5554", "Pixel_9\n");
    write("avds.txt", "Pixel_9\n");
    devices::Image img{.width = 100, .height = 200};
    // Four bytes a pixel, all 255: an opaque white screen of 100 by 200, or 80,000 bytes, before
    // it is encoded as the screenshot.
    img.rgba.assign(100 * 200 * 4, 255);
    write("shot.png", *devices::encodePNG(img));
    devices::Options o;
    o.Dir = root + "/devices";
    o.Log = Logger::Memory();
    o.Home = root + "/home";
    o.Keep = keep;
    // Looks variables up in `env` at the time of each call, so a test can still add one after the
    // manager is made. It captures `this`, so an androidSdk must stay where it was built.
    o.Getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    o.Platforms = {devices::androidsdk::Maker(pins)};
    m = devices::Manager::New(std::move(o));
  }
  void write(const std::string& name, std::string_view data) const {
    varnel::testing::WriteFile(stub + "/" + name, std::string(data));
  }
  // A file of the stand-in's folder: calls.txt holds adb's calls, one a
  // line; setting.<key> a setting of the device.
  std::string read(const std::string& name) const {
    // A missing file reads as empty text, which lets WaitUntil poll for calls.txt before the first
    // adb call has written it.
    auto text = ReadFile(stub + "/" + name);
    return text ? *text : "";
  }

  std::string root = varnel::testing::MakeTempDir("devicework-android");
  std::string stub = root + "/stub";
  std::map<std::string, std::string> env;
  std::shared_ptr<devices::Manager> m;
};

// The list is empty when the answer does not decode, so the caller's check on the size fails
// instead of an access out of range.
std::vector<link::DeviceInfo> listed(const Response& r) {
  auto answer = DecodeJson<link::DeviceAnswer>(r.data.text);
  EXPECT_TRUE(answer) << r.data.text << r.error;
  return answer ? answer->devices : std::vector<link::DeviceInfo>{};
}

// A listing whose caller went away while the emulator's AVD name was being
// asked tells nothing of the devices: the next caller, within the list's
// second, still finds the emulator as its AVD, and can touch it.
TEST(DeviceRequests, AListingCutShortIsNotWhatTheNextCallerSees) {
  androidSdk sdk;
  machine mach(sdk.m);
  const std::string owner = grant("owner");
  sdk.write("emu.slow", "30");
  ScopedContext gone(WithCancel(Context::Background()));
  const std::string cut = mach.send("devices", R"({"op":"list","grant":)" + owner + "}", "devices", gone);
  // Cancelling before adb was asked would end the listing too early to test anything, so the call
  // has to show up in calls.txt first.
  ASSERT_TRUE(varnel::testing::WaitUntil(
      [&] { return sdk.read("calls.txt").find("emu avd name") != std::string::npos; }));
  gone.Cancel();
  (void)mach.answerOf(cut);
  // Removed only after the cut request has answered, so the second listing gets the name at normal
  // speed.
  fs::remove(sdk.stub + "/emu.slow");

  const auto devices = listed(mach.ask("devices", R"({"op":"list","grant":)" + owner + "}"));
  ASSERT_EQ(devices.size(), 1u);
  // The id is built on the AVD's name; a listing spoiled by the cancelled one would not know
  // "Pixel_9" for this serial.
  EXPECT_EQ(devices[0].id, "android:Pixel_9");
  EXPECT_EQ(devices[0].state, "on");
  EXPECT_FALSE(devices[0].physical);
  Response tap =
      mach.ask("devices", R"({"op":"tap","device":"android:Pixel_9","x":10,"y":10,"grant":)" + owner + "}");
  EXPECT_EQ(tap.error, "");
  EXPECT_EQ(tap.data.text, R"({"text":"Tapped."})");
}

// The emulator's screen comes from the scrcpy server file that is pinned:
// the one VARNEL_SCRCPY_SERVER names, or the one in the devices folder. It
// is put on the device and reached through a forward.
TEST(DeviceRequests, APinnedScrcpyServerIsPutOnTheDevice) {
  const std::string server = "the 4.0 server";
  // The digest is taken from the very text written to the file below, so that file matches the pin
  // and need not be downloaded.
  const devices::androidsdk::scrcpyPins pins{.digest = Sha256Hex(server), .url = "http://127.0.0.1:1/none"};
  // The first round names a file outside the devices folder through the variable; the second sets
  // no variable and relies on the file's place and name in that folder.
  for (bool named : {true, false}) {
    androidSdk sdk(pins);
    const std::string file = named ? sdk.root + "/named-server" : sdk.root + "/devices/scrcpy-server-4.0";
    ASSERT_TRUE(MakeDirs(sdk.root + "/devices"));
    varnel::testing::WriteFile(file, server);
    if (named) sdk.env["VARNEL_SCRCPY_SERVER"] = file;
    machine mach(sdk.m);
    Response tap = mach.ask(
        "devices", R"({"op":"tap","device":"android:Pixel_9","x":10,"y":10,"grant":)" + grant("owner") + "}");
    EXPECT_EQ(tap.error, "") << named;
    const std::string calls = sdk.read("calls.txt");
    // The call is matched with the full source path, so it also proves which of the two files was
    // taken.
    EXPECT_NE(calls.find("-s emulator-5554 push " + file + " /data/local/tmp/varnel-scrcpy-server-4.0.jar\n"),
              std::string::npos)
        << calls;
    // "tcp:0" lets adb choose a free local port. Only the start of the socket name is compared, as
    // its ending is not fixed here.
    EXPECT_NE(calls.find("-s emulator-5554 forward tcp:0 localabstract:scrcpy_"), std::string::npos) << calls;
  }
}

// A build without the server's digest (the build setting's default) puts
// no server on the device, not even the file VARNEL_SCRCPY_SERVER names:
// the emulator's screen is taken by screenshots and its tap goes through
// the input command.
TEST(DeviceRequests, WithoutADigestNoScrcpyServerIsPutOnTheDevice) {
  // The file and the variable are set just as in the test above; the empty digest is what changes
  // the outcome.
  androidSdk sdk({.digest = "", .url = "http://127.0.0.1:1/none"});
  const std::string file = sdk.root + "/named-server";
  varnel::testing::WriteFile(file, "the 4.0 server");
  sdk.env["VARNEL_SCRCPY_SERVER"] = file;
  machine mach(sdk.m);
  Response tap = mach.ask(
      "devices", R"({"op":"tap","device":"android:Pixel_9","x":10,"y":10,"grant":)" + grant("owner") + "}");
  EXPECT_EQ(tap.error, "");
  const std::string calls = sdk.read("calls.txt");
  // The spaces on both sides keep the search to the adb command word, so a path that merely
  // contains "push" would not match.
  EXPECT_EQ(calls.find(" push "), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" forward "), std::string::npos) << calls;
  EXPECT_NE(calls.find("-s emulator-5554 shell input tap"), std::string::npos) << calls;
}

// A phone turned from afar gets its rotation back once its screen, shown
// by screenshots here, closes.
TEST(DeviceRequests, AShownPhoneGetsItsRotationBack) {
  // A short keep time lets the screen close soon after the tap, within the time WaitUntil polls.
  androidSdk sdk({}, milliseconds(50));
  // Replaces the emulator in adb's list with a phone. The machine has to name that phone in its
  // offer, by the id "android:phone:" and its serial.
  sdk.write("devices.txt", "List of devices attached\nR58M123\tdevice\n");
  sdk.write("setting.user_rotation", "0\n");
  sdk.write("setting.accelerometer_rotation", "1\n");
  machine mach(sdk.m, {"android:phone:R58M123"});
  const std::string owner = grant("owner");
  // Turned twice so that the restored value is telling: it must be the rotation from before the
  // first turn, not the one the second turn found.
  for (int i = 0; i < 2; ++i) {
    Response turned = mach.ask(
        "devices", R"({"op":"key","device":"android:phone:R58M123","key":"rotate","grant":)" + owner + "}");
    ASSERT_EQ(turned.error, "");
  }
  // Two turns take the rotation from 0 to 2, and automatic rotation goes from 1 to 0 so that the
  // phone keeps the position it was given.
  EXPECT_EQ(sdk.read("setting.user_rotation"), "2\n");
  EXPECT_EQ(sdk.read("setting.accelerometer_rotation"), "0\n");
  Response tap = mach.ask(
      "devices", R"({"op":"tap","device":"android:phone:R58M123","x":10,"y":10,"grant":)" + owner + "}");
  ASSERT_EQ(tap.error, "");
  // Nothing asks for the restore; it follows once the screen has gone unused, so both settings are
  // polled until they are back at 0 and 1.
  EXPECT_TRUE(varnel::testing::WaitUntil([&] {
    return sdk.read("setting.user_rotation") == "0\n" && sdk.read("setting.accelerometer_rotation") == "1\n";
  })) << sdk.read("device.txt");
}

// Counts the entries of the temporary folder whose names start with `prefix`; each comparison adds
// 0 or 1. The tests use it to show that packed and fetched builds were removed.
size_t leftovers(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  size_t k = 0;
  for (const auto& e : fs::directory_iterator(tmp ? tmp : "/tmp"))
    k += e.path().filename().string().starts_with(prefix);
  return k;
}

TEST(DeviceRequests, AnsweredThroughTheRunner) {
  {
    // Without a device host the refusal comes before the request is decoded.
    machine none(/*withDevices=*/false);
    EXPECT_EQ(none.ask("devices", R"({"op":"list"})").error, kNoDevices);
  }
  machine off(true, /*offer=*/false);
  // An empty sub sends no "devices" part at all, which is refused as unreadable before the host is
  // asked.
  EXPECT_EQ(off.ask("devices", "").error, kRequestUnreadable);
  Response list = off.ask("devices", R"({"op":"list","grant":)" + grant("vera") + "}");
  EXPECT_EQ(list.error, "");
  auto answer = DecodeJson<link::DeviceAnswer>(list.data.text);
  ASSERT_TRUE(answer);
  // A computer that does not offer its devices is not an error of the request: the answer
  // succeeds, carries the reason in `problem` and still describes the host.
  EXPECT_EQ(answer->problem, devices::plain(devices::kErrNotOffered));
  ASSERT_TRUE(answer->host);
  EXPECT_FALSE(answer->host->offer);

  machine on;
  devices::Image img{.width = 20, .height = 40};
  img.rgba.resize(20 * 40 * 4);
  on.ios->set({.devices = {dev("ios:A", "iPhone A", "on")}, .png = *devices::encodePNG(img)});
  Response shot =
      on.ask("devices", R"({"op":"screenshot","device":"ios:A","grant":)" + grant("vera", true) + "}");
  EXPECT_EQ(shot.error, "");
  EXPECT_NE(shot.data.text.find(R"("image":"/9j/)"), std::string::npos);
  // The grant that could take the screenshot is refused the tap, so watching and using are told
  // apart for the same person and device.
  EXPECT_EQ(
      on.ask("devices", R"({"op":"tap","device":"ios:A","x":1,"y":1,"grant":)" + grant("vera", true) + "}")
          .error,
      "You may only watch this device");
  EXPECT_EQ(on.ask("devices", R"({"op":"key","device":"ios:A","key":"enter","grant":)" + grant("owner") + "}")
                .data.text,
            R"({"text":"Pressed."})");
  // The enter key reaches the simulator as typed text, counted once; the refused tap added nothing
  // here.
  EXPECT_EQ(on.ios->count("typeText"), 1);
  // An operation the host does not know is refused with its name quoted back, not ignored.
  EXPECT_EQ(on.ask("devices", R"({"op":"fly","device":"ios:A","grant":)" + grant("owner") + "}").error,
            "\"fly\" is not something Varnel does with a device");
}

// A runner on the hub's connection, on a worker of its own.
struct onHub {
  // Overrides the token, the log, the backoff and the command handler of the options it gets; the
  // caller sets the user, the hub and the folders. The short backoff keeps a reconnect from
  // slowing a test.
  explicit onHub(Options o) {
    o.Token = "machine-token";
    o.Log = Logger::Memory();
    o.MinBackoff = milliseconds(10);
    o.MaxBackoff = milliseconds(50);
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
    // The context has to exist before the worker starts, because the worker reads `*run` at once.
    run.emplace(WithCancel(Context::Background()));
    EXPECT_TRUE(w.Start([this] { (void)r->Run(*run); }));
  }
  ~onHub() {
    // Cancelled before joining: Run goes on until its context ends, so joining first would wait
    // for ever.
    run->Cancel();
    w.JoinAll();
  }
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> run;
  Workers w;
};

// The answer the machine sent the hub for request `id`, once it came.
Response answerTo(varnel::testing::FakeHub& hub, const std::string& id) {
  Response got;
  EXPECT_TRUE(varnel::testing::WaitUntil([&] {
    // Looks at what the hub received, where answerOf looks at the runner's own outbox. Responses
    // to other requests are passed over.
    for (const auto& f : hub.FramesOfType("response")) {
      if (f.id != id) continue;
      auto r = DecodeJson<Response>(f.data);
      EXPECT_TRUE(r) << f.data;
      if (r) got = *r;
      return true;
    }
    return false;
  })) << "no answer to "
      << id;
  return got;
}

std::string upperCase(std::string s) {
  // toupper is defined only for values an unsigned char can hold, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The session's computer A sends an app build through the hub; the
// computer B, whose simulator it is for, installs it by ticket.
TEST(DeviceRequests, AnAppBuildTravelsBetweenTwoRunners) {
  auto hub = varnel::testing::FakeHub::Start();
  const std::string session = varnel::testing::MakeTempDir("laptop");
  Options ao;
  ao.UserID = "user-1";
  ao.Name = "Laptop";
  ao.HubURL = hub->URL();
  // The app lies inside this folder; allowedDirs would drop a folder the runner does not have, and
  // the send would then have no folder to match.
  ao.Folders = {session};
  onHub a(std::move(ao));
  // The runner connects on its own worker, so requests are sent only once the hub has seen it
  // catch up.
  ASSERT_TRUE(hub->WaitFrame("caught_up"));
  // B is not connected to the hub for its requests: the test hands them over directly, and the hub
  // serves only its downloads.
  machine b(true, true, hub->URL());

  const std::string app = session + "/My App.app";
  fs::create_directories(app);
  varnel::testing::WriteFile(app + "/Info.plist", "<plist/>");
  varnel::testing::WriteFile(app + "/Program", std::string(500000, 'p'));
  int asks = 0;
  auto send = [&](const std::string& ticket) {
    const std::string id = "s" + std::to_string(++asks);
    const std::string data = fmt::format(
        R"({{"kind":"artifact_send","artifact":{{"path":{},"dirs":[{}],"ticket":"{}","platform":"ios"}}}})",
        EncodeJson(app), EncodeJson(session), ticket);
    EXPECT_TRUE(hub->SendFrame("request", "t1", data, id, "user-1"));
    return answerTo(*hub, id);
  };

  Response sent = send("T1");
  ASSERT_EQ(sent.error, "");
  auto out = DecodeJson<link::ArtifactSent>(sent.data.text);
  ASSERT_TRUE(out);
  // The folder "My App.app" is sent as one zip: the space becomes "_" and ".zip" is added.
  EXPECT_EQ(out->name, "My_App.app.zip");
  auto kept = hub->ArtifactOf("T1");
  ASSERT_TRUE(kept);
  // Size and digest are compared with the bytes the hub really received, and the headers with the
  // answer, so all three have to describe the same file.
  EXPECT_EQ(out->size, static_cast<int64_t>(kept->body.size()));
  EXPECT_EQ(out->sha256, Sha256Hex(kept->body));
  EXPECT_EQ(out->sha256.size(), 64u);
  EXPECT_EQ(out->sha256.find_first_not_of("0123456789abcdef"), std::string::npos) << out->sha256;
  EXPECT_EQ(net::HeaderValue(kept->headers, "X-Varnel-Artifact"), "My_App.app.zip");
  EXPECT_EQ(net::HeaderValue(kept->headers, "X-Varnel-Sha256"), out->sha256);
  EXPECT_EQ(net::HeaderValue(kept->headers, "X-Varnel-Ticket"), "T1");
  EXPECT_EQ(net::HeaderValue(kept->headers, "Content-Length"), std::to_string(out->size));
  // The pack is removed before the answer is sent, so there is no need to wait here.
  EXPECT_EQ(leftovers("varnel-pack-"), 0u);

  auto installOp = [&](const std::string& ticket, const std::string& name, int64_t size,
                       const std::string& sha) {
    return fmt::format(R"({{"op":"install","device":"ios:A","grant":{},)"
                       R"("install":{{"ticket":"{}","name":"{}","size":{},"sha256":"{}"}}}})",
                       grant("owner"), ticket, name, size, sha);
  };
  auto install = [&](std::string sha, int64_t size, std::string name = "My_App.app.zip") {
    return b.ask("devices", installOp("T1", name, size, sha));
  };
  // The right digest in capitals is refused, so the comparison is exact and digests have to stay
  // in the lower case checked above.
  EXPECT_EQ(install(upperCase(out->sha256), out->size).error, artifact::kErrNotWhole);
  // Both ends of the size range: 0 is too small and one byte over kMostBytes too large, each
  // refused with the same message.
  EXPECT_EQ(install(out->sha256, 0).error, artifact::sizeMessage());
  EXPECT_EQ(install(out->sha256, artifact::kMostBytes + 1).error, artifact::sizeMessage());
  EXPECT_EQ(leftovers("varnel-artifact-"), 0u);
  // Read only now because the three installs above each asked the hub. The checks below count from
  // this value.
  const int gets = hub->ArtifactGets();
  // A name that climbs out of its folder is refused before the folder is made or the hub is asked,
  // so the count stays the same.
  EXPECT_EQ(install(out->sha256, out->size, "../x.app.zip").error, artifact::kErrName);
  EXPECT_EQ(hub->ArtifactGets(), gets);
  EXPECT_EQ(leftovers("varnel-artifact-"), 0u);

  // B installs it; a second install by ticket meanwhile is refused and
  // fetches nothing.
  hub->HoldArtifacts();
  const std::string first = b.send("devices", installOp("T1", "My_App.app.zip", out->size, out->sha256));
  // The hub counts the download while holding it back. Once the count has gone up by one, the
  // first install is surely in its fetch and the second must find it busy.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return hub->ArtifactGets() == gets + 1; }));
  EXPECT_EQ(b.ask("devices", installOp("T1", "My_App.app.zip", out->size, out->sha256)).error, kFetchBusy);
  EXPECT_EQ(hub->ArtifactGets(), gets + 1);
  hub->ReleaseArtifacts();
  Response done = b.answerOf(first);
  ASSERT_EQ(done.error, "");
  EXPECT_EQ(done.data.text, R"({"text":"Installed. Open it with device_launch."})");
  // Of all the installs tried so far, one reached the simulator: the held one, once the hub let it
  // go on.
  EXPECT_EQ(b.ios->count("install"), 1);
  EXPECT_EQ(leftovers("varnel-artifact-"), 0u);
  EXPECT_EQ(leftovers("varnel-app-"), 0u);

  // Zips of the wrong shape, whole and with the right digest, leave no
  // file and reach no simulator.
  const std::string fixtures = varnel::testing::MakeTempDir("zips");
  varnel::testing::MakeBadZips(fixtures);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"two.zip", std::string(artifact::kErrNotOneApp)},
      {"climb.zip", std::string(artifact::kErrLeaves)},
      {"link.zip", std::string(artifact::kErrSpecial)},
      {"many.zip", std::string(artifact::kErrNotOneApp)},
      {"large.zip", artifact::sizeMessage()},
      {"empty.zip", std::string(artifact::kErrNotOneApp)},
  };
  // Each zip gets its own ticket and its true size and digest, so the download itself succeeds and
  // the refusal can only come from the contents.
  for (const auto& [zip, want] : bad) {
    const std::string bytes = varnel::testing::ReadFile(fixtures + "/" + zip);
    hub->SetArtifact("bad-" + zip, bytes);
    Response refused = b.ask("devices", installOp("bad-" + zip, "Bad.app.zip",
                                                  static_cast<int64_t>(bytes.size()), Sha256Hex(bytes)));
    EXPECT_EQ(refused.error, want) << zip;
    EXPECT_EQ(leftovers("varnel-artifact-"), 0u) << zip;
    EXPECT_EQ(leftovers("varnel-app-"), 0u) << zip;
  }
  // Still the one install from before, so none of the bad zips got as far as the simulator.
  EXPECT_EQ(b.ios->count("install"), 1);

  // A watcher's install is refused before anything is fetched.
  const int before = hub->ArtifactGets();
  EXPECT_EQ(
      b.ask("devices", fmt::format(R"({{"op":"install","device":"ios:A","grant":{},)"
                                   R"("install":{{"ticket":"T1","name":"a.apk","size":1,"sha256":"x"}}}})",
                                   grant("vera")))
          .error,
      "Apps are installed only by the computer's owner and their own sessions, never through a shared device");
  EXPECT_EQ(hub->ArtifactGets(), before);

  // 201 is a success code in HTTP, yet sendArtifact takes only 200 and 204, so the upload is
  // reported as not taken.
  hub->ArtifactStatus(201);
  EXPECT_EQ(send("T2").error, "The hub did not take the app (201).");
  EXPECT_EQ(leftovers("varnel-pack-"), 0u);
  // The path and the empty folder list would fail too, but the missing ticket is tested first and
  // decides the answer.
  EXPECT_TRUE(hub->SendFrame(
      "request", "t1",
      R"({"kind":"artifact_send","artifact":{"path":"/x","dirs":[],"ticket":"","platform":"ios"}})",
      "s-empty", "user-1"));
  EXPECT_EQ(answerTo(*hub, "s-empty").error, kRequestUnreadable);
}

TEST(DeviceRequests, OneAppIsFetchedAtATime) {
  // A hub whose download waits until the test lets it answer.
  Latch release;
  // Counted on the server's threads and read by the test, hence atomic.
  std::atomic<int> gets{0};
  net::Router router;
  router.Handle("GET", std::string(kArtifactsPath), [&](const net::ServerRequest&) {
    // Counted before the wait, so the test can see that the download has begun while its answer is
    // still held back.
    ++gets;
    (void)release.Wait(Context::Background());
    return net::ServerResponse{.status = 404, .body = "gone\n"};
  });
  // Port 0 lets the system choose a free port, which is read back for the runner's hub address.
  auto slow = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(slow);
  machine b(true, true, "http://127.0.0.1:" + std::to_string((*slow)->Port()));
  const std::string op =
      fmt::format(R"({{"op":"install","device":"ios:A","grant":{},)"
                  R"("install":{{"ticket":"T9","name":"a.app.zip","size":10,"sha256":"ab"}}}})",
                  grant("owner"));
  const std::string first = b.send("devices", op);
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return gets.load() == 1; }));
  EXPECT_EQ(b.ask("devices", op).error, kFetchBusy);
  // The refused install asked the hub for nothing; the count still shows just the first download.
  EXPECT_EQ(gets.load(), 1);
  // The held handler waits on a context that never ends, so the latch must be released before the
  // first answer is awaited and the server shut down.
  release.Close();
  EXPECT_EQ(b.answerOf(first).error, "The hub did not hand over the app (404).");
  EXPECT_EQ(b.ios->count("install"), 0);
  (*slow)->Shutdown(Duration::zero());
}

// The next text message of a viewer, or the close it got.
std::string nextText(net::WebSocket& ws) {
  for (;;) {
    Result<net::Message> m = ws.Read(Context::Background());
    if (!m) {
      auto c = net::ClosedWith(m.error());
      return c ? fmt::format("closed {} {}", c->code, c->reason) : "failed " + m.error().message();
    }
    if (m->type == net::MessageType::kText) return m->data;
  }
}

TEST(DeviceRequests, RelayedViewersThroughTheHubsTunnel) {
  auto hub = varnel::testing::FakeHub::Start();
  // Only its manager, store and folder are used. The runner that is connected to the hub gets a
  // second device host over the same manager, so a change to `dev.store` reaches the viewers
  // opened through the hub.
  machine dev(true, true, hub->URL());
  // The same runner setup, but connected to the hub.
  Options o;
  o.UserID = "user-1";
  o.Name = "Studio";
  o.HubURL = hub->URL();
  o.Folders = {dev.folder};
  o.LiveKinds = {"device"};
  o.Devices = DevicesHost(dev.m, "Studio");
  onHub on(std::move(o));
  ASSERT_TRUE(hub->WaitFrame("caught_up"));

  int tunnels = 0;
  auto open = [&](const std::string& ticket, const std::string& target) {
    // The target is a grant that is itself JSON, sent as a JSON string; EncodeJson escapes its
    // quotes so that it arrives as text for devicesLive to decode.
    std::string data = fmt::format(
        R"({{"kind":"live","work_dir":"{}","live":{{"ticket":"{}","kind":"device","target":{}}}}})",
        dev.folder, ticket, EncodeJson(target));
    EXPECT_TRUE(hub->SendFrame("request", "t1", data, "r-" + ticket, "user-1"));
    EXPECT_TRUE(varnel::testing::WaitUntil([&] {
      for (const auto& f : hub->FramesOfType("response"))
        if (f.id == "r-" + ticket) {
          // The request is answered with empty data once the tunnel is accepted; a grant that
          // cannot be read shows only later, as a close.
          EXPECT_EQ(f.data, R"({"data":{}})");
          return true;
        }
      return false;
    }));
    // The machine's end of the tunnel is there before the viewer dials.
    const int ends = ++tunnels;
    EXPECT_TRUE(varnel::testing::WaitUntil([&] { return hub->LiveEnds() >= ends; }));
    auto ws = net::DialWebSocket(Context::Background(), hub->ViewerURL(ticket));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    return ws ? std::move(*ws) : nullptr;
  };

  auto watcher = open("v1", grant("vera", true));
  ASSERT_TRUE(watcher);
  const std::string first = nextText(*watcher);
  EXPECT_NE(first.find(R"("type":"devices")"), std::string::npos) << first;
  ASSERT_TRUE(watcher->WriteText(Context::Background(), R"({"type":"watch","id":"ios:A"})"));
  ASSERT_TRUE(
      watcher->WriteText(Context::Background(), R"({"type":"touch","phase":"down","x":0.5,"y":0.5})"));
  std::string got;
  // Other messages may arrive before the refusal of the touch, so they are read past; a close also
  // ends the loop.
  do {
    got = nextText(*watcher);
  } while (got.find(R"("type":"problem")") == std::string::npos && !got.starts_with("closed"));
  EXPECT_NE(got.find("You may only watch this device."), std::string::npos) << got;

  auto bad = open("v2", "{not a grant");
  ASSERT_TRUE(bad);
  // The close error that devicesLive returns travels through the tunnel to the viewer, with its
  // code and its reason.
  EXPECT_EQ(nextText(*bad), "closed 4400 The request could not be read.");

  // The watcher is still connected. Withdrawing the offer ends its session at once, without a
  // message from its side.
  ASSERT_TRUE(dev.store->Set({.offer = false, .phones = {}, .shared_use = true}));
  do {
    got = nextText(*watcher);
  } while (!got.starts_with("closed") && !got.starts_with("failed"));
  EXPECT_EQ(got, "closed 4404 " + devices::plain(devices::kErrRightsChanged));
}

TEST(DeviceRequests, AnUnreadableGrantClosesTheViewer) {
  // A host that records whether Stream was reached and with what. `watchOnly` becomes true only
  // for a missing grant together with `here` false.
  struct never final : DeviceHost {
    Result<link::DeviceAnswer> Do(const Context&, const link::DeviceOp&, bool) override {
      return link::DeviceAnswer{};
    }
    Status Stream(const Context&, const link::DeviceGrant* g, bool here, net::WebSocket&) override {
      streamed = true;
      watchOnly = g == nullptr && !here;
      return OkStatus();
    }
    bool streamed = false, watchOnly = false;
  } host;
  // The socket is never touched either way.
  alignas(net::WebSocket) unsigned char raw[sizeof(net::WebSocket)];
  auto& ws = *reinterpret_cast<net::WebSocket*>(raw);
  // The empty callback is allowed: devicesLive tests it before use, and here it fails on the grant
  // first.
  Status st = devicesLive(Context::Background(), "{not json", ws, host, {});
  ASSERT_FALSE(st);
  auto c = net::ClosedWith(st.error());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 4400);
  EXPECT_EQ(c->reason, kRequestUnreadable);
  EXPECT_FALSE(host.streamed);
  // An empty target is not an unreadable one: the viewer is served, with a null grant.
  EXPECT_TRUE(devicesLive(Context::Background(), "", ws, host, {}));
  EXPECT_TRUE(host.watchOnly);
}

// Threads of this process.
size_t threads() {
  // Linux lists each thread of the process as one entry of this folder, so counting the entries
  // counts the threads.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Relayed viewers served as the tunnel serves them, on a loopback server
// that drops each connection once its viewer returns: an open viewer costs
// the thread that reads it and the viewer's two tasks, and one ended in
// mid-session still gets its close and lets all three go, also when its
// peer never answers that close.
TEST(DeviceRequests, OpenRelayedViewersCostTheirFewThreadsAndEndedOnesAreClosed) {
  // A manager alone: a runner and a hub would keep threads of their own.
  auto ios = std::make_shared<scripted>("ios");
  // One device, "ios:A", is known; the "ios:Z" asked for below is not, which is what makes the
  // viewer answer with a problem.
  ios->set({.devices = {dev("ios:A", "iPhone A", "on")}});
  std::shared_ptr<devices::Manager> m = managerOver(ios, nullptr, RealClock());
  auto store = std::make_shared<devices::LocalStore>("", nullptr);
  ASSERT_TRUE(store->Set({.offer = true, .phones = {}, .shared_use = true}));
  m->SetLocal(store);
  m->SetOwner("owner", "Olive");
  std::shared_ptr<DeviceHost> host = DevicesHost(m, "Studio");
  net::Router router;
  // The handler keeps its own reference to the host. Aborting after Stream returns drops the
  // connection without waiting for the peer to answer the close.
  router.HandleWebSocket("/live", [host](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
    (void)host->Stream(req.context, nullptr, false, *ws);
    ws->Abort();
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->Port()) + "/live";
  auto open = [&] {
    auto ws = net::DialWebSocket(Context::Background(), url);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
    if (!ws) return std::unique_ptr<net::WebSocket>();
    EXPECT_NE(nextText(**ws).find(R"("type":"devices")"), std::string::npos);
    // Answered by the reading, which starts once the viewer's tasks run.
    EXPECT_TRUE((*ws)->WriteText(Context::Background(), R"({"type":"watch","id":"ios:Z"})"));
    std::string got;
    do {
      // Once the problem has arrived the reading thread and both tasks are known to run, so a
      // thread count taken after open() includes them.
      got = nextText(**ws);
    } while (got.find(R"("type":"problem")") == std::string::npos && !got.starts_with("closed") &&
             !got.starts_with("failed"));
    EXPECT_NE(got.find(R"("type":"problem")"), std::string::npos) << got;
    return std::move(*ws);
  };
  // One viewer first, for what the server and the dialler keep once they
  // have served one; its own threads end with it.
  std::unique_ptr<net::WebSocket> first = open();
  const size_t withFirst = threads();
  first.reset();
  // Dropping the connection must end at least three threads: the one that reads and the viewer's
  // two tasks.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return threads() <= withFirst - 3; }));
  // The base for the counts below. It includes what the server and the dialler keep after their
  // first connection, which would otherwise be blamed on the viewers.
  const size_t idle = threads();

  constexpr size_t kOpen = 10;
  std::vector<std::unique_ptr<net::WebSocket>> viewers;
  for (size_t i = 0; i < kOpen; ++i) viewers.push_back(open());
  // At most three threads a viewer: ten open viewers may add 30 to the idle count.
  EXPECT_LE(threads(), idle + 3 * kOpen);

  // The first viewer reads nothing more, so it never answers its close.
  ASSERT_TRUE(store->Set({.offer = false, .phones = {}, .shared_use = true}));
  // Reads until the connection ends and returns how it did. A viewer that failed to open gives
  // "none", so the loop ends for it too.
  auto closeOf = [](net::WebSocket* ws) {
    std::string got;
    do {
      got = ws ? nextText(*ws) : "none";
    } while (!got.starts_with("closed") && !got.starts_with("failed") && got != "none");
    return got;
  };
  const std::string closed = "closed 4404 " + devices::plain(devices::kErrRightsChanged);
  // Starts at 1: viewer 0 is left unread on purpose until the threads have been counted.
  for (size_t i = 1; i < kOpen; ++i) EXPECT_EQ(closeOf(viewers[i].get()), closed);
  // The count has to fall back to idle although viewer 0 has not answered its close, so a silent
  // peer cannot hold its threads.
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return threads() <= idle; }))
      << threads() << " threads, " << idle << " when idle";
  // Read last: the close was sent to the silent viewer as well and is still waiting on its side of
  // the connection.
  EXPECT_EQ(closeOf(viewers[0].get()), closed);
}

}  // namespace
}  // namespace varnel::runner
