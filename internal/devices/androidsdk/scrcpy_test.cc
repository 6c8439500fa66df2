#include "internal/devices/androidsdk/scrcpy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "testing/fake_adbd.h"
#include "testing/support.h"

namespace varnel::devices::androidsdk {
namespace {

// Most significant byte first, as the stream and the control messages carry their numbers:
// be32(1080) is 00 00 04 38.
std::string be32(uint32_t v) {
  std::string s;
  for (int b = 24; b >= 0; b -= 8) s.push_back(static_cast<char>(v >> b));
  return s;
}

// A packet header: flags in the top bits of the first word, then size.
std::string packet(uint8_t flags, std::string_view payload) {
  // The header is 12 bytes: one of flags, seven zeros and the size. packet(0x20, "KEYFRAME") is
  // thus 20 bytes long, with 8 as its size.
  return std::string(1, static_cast<char>(flags)) + std::string(7, '\0') +
         be32(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

// The device side of scrcpy behind the stand-in adb's forward: the video
// socket's sign byte, opening and packets, and every control byte read.
class fakeServer {
 public:
  // h264 streams normally, h265 announces another codec, zero follows the opening with an empty
  // packet, and silent accepts connections but writes nothing.
  enum class mode { h264, h265, zero, silent };
  // `started` names the file where the stand-in device logs app_process;
  // like the real server, the fake answers only once that program runs.
  explicit fakeServer(mode m, std::string started = {}) : m_(m), started_(std::move(started)) {
    l_ = std::move(*net::Listener::Listen());
    task_ = std::thread([this] { serve(); });
  }
  ~fakeServer() {
    l_->Close();
    if (video_) video_->Close();
    if (ctrl_) ctrl_->Close();
    task_.join();
  }
  int port() const { return l_->Port(); }
  // Raised for the first connection only; further tries in silent mode are not counted. Atomic
  // because a test polls it while serve() runs.
  std::atomic<int> accepted = 0;
  // Waits until n control bytes arrived.
  std::string control(size_t n) {
    MutexLock lock(mu_);
    (void)CondWait(Context::Background(), lock, cv_, [&]() VARNEL_REQUIRES(mu_) { return got_.size() >= n; });
    // All bytes since the start, perhaps more than n, so callers cut off what they have already
    // checked.
    return got_;
  }

 private:
  // Connections are told apart by order alone: the first is video, the second control. The thread
  // ends when an Accept or a control read fails.
  void serve() {
    auto v = l_->Accept(Context::Background());
    if (!v) return;
    video_ = std::move(*v);
    ++accepted;
    // Up to 2000 waits of 5 ms, about ten seconds; after that the fake answers anyway. With no
    // file named there is no wait.
    for (int i = 0; i < 2000 && !started_.empty(); ++i) {
      std::ifstream in(started_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The closing newline shows that the line is written whole, so a test reading the file
      // afterwards does not see half of it.
      if (text.find("app_process") != std::string::npos && text.ends_with("\n")) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (m_ == mode::silent) {
      // Accepts every try and never says a word.
      while (auto again = l_->Accept(Context::Background())) (*again)->Close();
      return;
    }
    (void)video_->Write(Context::Background(), std::string(1, '\0'));
    auto c = l_->Accept(Context::Background());
    if (!c) return;
    ctrl_ = std::move(*c);
    // The opening takes 80 bytes: 64 zeros, four codec letters and three words, the last two being
    // width and height.
    std::string opening(64, '\0');
    opening += m_ == mode::h265 ? "h265" : "h264";
    opening += be32(0) + be32(1080) + be32(2400);
    std::string stream = opening;
    if (m_ == mode::zero) {
      stream += packet(0, "");
    } else {
      // Three words, as long as a packet header but with the top bit set. The size goes from 1080
      // x 2400 to 2400 x 1080, which later frames and touches must follow.
      stream += be32(0x80000000u) + be32(2400) + be32(1080);  // a rotation
    }
    (void)video_->Write(Context::Background(), stream);
    char buf[256];
    while (auto n = ctrl_->ReadSome(Context::Background(), std::span<char>(buf, sizeof buf))) {
      // A reset begins the stream anew with a key frame.
      if (std::string_view(buf, *n).find('\x11') != std::string_view::npos) {
        (void)video_->Write(Context::Background(),
                            packet(0x40, "CONFIG") + packet(0x20, "KEYFRAME") + packet(0, "DELTA"));
      }
      // Recorded only after the reply is written: once control() returns the reset byte, the key
      // frame has already been sent.
      MutexLock lock(mu_);
      got_.append(buf, *n);
      cv_.notify_all();
    }
  }

  const mode m_;
  const std::string started_;
  std::unique_ptr<net::Listener> l_;
  std::unique_ptr<net::Conn> video_, ctrl_;
  // Started in the constructor's body, not in its initialiser list, because serve() uses the
  // members declared below.
  std::thread task_;
  Mutex mu_;
  std::condition_variable cv_;
  std::string got_ VARNEL_GUARDED_BY(mu_);
};

// Holds the temporary tree, the options and the pretend environment. A test adjusts opts before it
// builds its back-end; env can change later too, since Getenv looks it up on each call.
class ScrcpyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = varnel::testing::MakeTempDir("scrcpy");
    stub = root + "/stub";
    ASSERT_TRUE(MakeDirs(stub));
    ASSERT_TRUE(MakeDirs(root + "/sdk/platform-tools"));
    std::filesystem::create_symlink(varnel::testing::SourceDir() + "/testing/stubs/adb",
                                    root + "/sdk/platform-tools/adb");
    ::setenv("VARNEL_ADB_STUB", stub.c_str(), 1);
    // Seen only through opts.Getenv. The stub is a program of its own and cannot read this map, so
    // its directory goes into the real environment above.
    env = {{"ANDROID_HOME", root + "/sdk"}};
    opts.Dir = root + "/devices";
    opts.Log = Logger::Default();
    opts.Exec = std::make_shared<OS>();
    opts.Clock = &RealClock();
    opts.Home = root;
    opts.Getenv = [this](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    };
    write(stub + "/devices.txt", "List of devices attached\nemulator-5554\tdevice\n");
    write(stub + "/avd.emulator-5554", "Pixel_9\n");
  }
  static void write(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  // A file that does not exist reads as empty, so the expectation on its text fails rather than
  // the read.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // startScrcpy is given the concrete class. The cast is unchecked and relies on New making an
  // android.
  std::unique_ptr<android> backend() {
    auto b = New(opts);
    return std::unique_ptr<android>(static_cast<android*>(b.release()));
  }
  // The stub's forward command answers with this file's text, so the port must be there before
  // startScrcpy runs.
  void forwardTo(const fakeServer& f) { write(stub + "/forward", std::to_string(f.port()) + "\n"); }

  std::string root, stub;
  std::map<std::string, std::string> env;
  Options opts;
};

TEST(ScrcpyOptionsTest, ByKindOfDevice) {
  const std::vector<std::string> common = {"log_level=info", "audio=false", "tunnel_forward=true",
                                           "video_codec_options=i-frame-interval=10",
                                           "clipboard_autosync=false"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = common;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  EXPECT_EQ(scrcpyOptions(false, ""), with({"max_fps=60"}));
  EXPECT_EQ(scrcpyOptions(true, "usb"), with({"video_bit_rate=12000000"}));
  EXPECT_EQ(scrcpyOptions(true, "wifi"), with({"max_fps=60", "max_size=1600", "video_bit_rate=6000000"}));
  // Half of 1080 x 2400 is 540, 1200; the size follows in two-byte numbers, 0x0438 and 0x0960.
  // With 2 + 8 + 8 + 6 + 8 bytes a touch is 32 long, which the offsets in other tests rely on.
  EXPECT_EQ(touchMessage(0, 1080, 2400, 0.5, 0.5),
            std::string("\x02\x00", 2) + std::string(8, '\0') + be32(540) + be32(1200) +
                std::string("\x04\x38\x09\x60\xff\xff", 6) + be32(1) + be32(1));
  // The explicit length keeps the leading zero byte, at which a plain literal would end. A key
  // message is 2 + 12 = 14 bytes.
  EXPECT_EQ(keyMessage(1, 66), std::string("\x00\x01", 2) + be32(66) + be32(0) + be32(0));
  // The length counts UTF-8 bytes, not letters: é takes two, so the text has three.
  EXPECT_EQ(textMessage("hé"), std::string("\x01", 1) + be32(3) + "hé");
}

TEST_F(ScrcpyTest, StreamsAndTakesTouches) {
  // With the log named, the fake holds its answer until app_process has run, so device.txt is
  // complete when it is read below.
  fakeServer f(fakeServer::mode::h264, stub + "/device.txt");
  forwardTo(f);
  auto b = backend();
  auto s = startScrcpy(Context::Background(), b.get(), "emulator-5554", "/x/server", false, "");
  ASSERT_TRUE(s) << s.error().message();
  const std::string device = read(stub + "/device.txt");
  EXPECT_NE(device.find("app_process [/] [com.genymobile.scrcpy.Server] [4.0] [scid="), std::string::npos)
      << device;
  EXPECT_NE(device.find("[clipboard_autosync=false] [max_fps=60]\n"), std::string::npos) << device;
  EXPECT_NE(read(stub + "/calls.txt")
                .find("-s emulator-5554 push /x/server /data/local/tmp/varnel-scrcpy-server-4.0.jar"),
            std::string::npos);

  auto sub = (*s)->watchVideo({.Side = 0, .Rate = 0});
  // Subscribing asks for a key frame: the one-byte reset.
  EXPECT_EQ(f.control(1), "\x11");
  auto first = sub->C.Pop(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->Key);
  // The configuration packet is no frame of its own: its 6 bytes are put before the key frame's 8.
  EXPECT_EQ((*first)->Data(), "CONFIGKEYFRAME");
  EXPECT_EQ((*first)->Width, 2400);
  auto second = sub->C.Pop(Context::Background());
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Key);
  EXPECT_EQ((*first)->Data().size(), 14u);
  EXPECT_EQ((*s)->size(), std::make_pair(2400, 1080));

  // Were a byte sent here, the offsets of the down message below would shift.
  ASSERT_TRUE((*s)->touch("move", 0.5, 0.5)) << "a move before a down sends nothing";
  ASSERT_TRUE((*s)->touch("down", 1, 1));
  const std::string down = f.control(1 + 32).substr(1);
  // The far corner 1, 1 lands on the last pixel, 2399, 1079, not on 2400, 1080, which would lie
  // outside.
  EXPECT_EQ(down.substr(10, 8), be32(2399) + be32(1079));
  EXPECT_EQ(down.substr(18, 4), std::string("\x09\x60\x04\x38", 4)) << "2400 x 1080 from the session header";
  ASSERT_TRUE((*s)->pressKey(4));
  // One press is a down and an up, 28 bytes, and they begin at 33, after the reset and the touch.
  EXPECT_EQ(f.control(1 + 32 + 28).substr(33), keyMessage(0, 4) + keyMessage(1, 4));

  const std::string port = std::to_string(f.port());
  (*s)->close();
  EXPECT_NE(read(stub + "/calls.txt").find("forward --remove tcp:" + port), std::string::npos);
  EXPECT_EQ((*s)->touch("up", 0.5, 0.5).error().message(), kErrScreenGone);
}

// Through Debian's adb and the stand-in device of testing/fakeadbd: the
// server file is pushed by the sync service, and the screen streams through
// a real forward to the device's socket.
TEST_F(ScrcpyTest, ThroughDebianAdbTheScreenStreamsOverARealForward) {
  using varnel::testing::RealAdb;
  if (!RealAdb::Here()) GTEST_SKIP() << "Debian's adb is not here (scripts/install-deps)";
  std::filesystem::remove(root + "/sdk/platform-tools/adb");
  std::filesystem::create_symlink(RealAdb::kAdb, root + "/sdk/platform-tools/adb");
  const std::string bin = root + "/device-bin";
  ASSERT_TRUE(MakeDirs(bin));
  std::filesystem::create_symlink(varnel::testing::SourceDir() + "/testing/stubs/android-device",
                                  bin + "/app_process");
  fakeServer f(fakeServer::mode::h264, stub + "/device.txt");
  forwardTo(f);
  RealAdb adb;
  std::string why;
  ASSERT_TRUE(adb.Start(FAKEADBD, bin, &why)) << why;
  write(root + "/server.jar", "the server's bytes");

  auto b = backend();
  auto s = startScrcpy(Context::Background(), b.get(), adb.serial(), root + "/server.jar", true, "wifi");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(read(stub + "/files/data/local/tmp/varnel-scrcpy-server-4.0.jar"), "the server's bytes");
  EXPECT_NE(read(stub + "/device.txt").find("app_process [/] [com.genymobile.scrcpy.Server] [4.0] [scid="),
            std::string::npos);
  EXPECT_NE(RealAdb::adb({"forward", "--list"}).find(adb.serial() + " tcp:"), std::string::npos);

  auto sub = (*s)->watchVideo({.Side = 0, .Rate = 0});
  EXPECT_EQ(f.control(1), "\x11");
  auto first = sub->C.Pop(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->Key);
  EXPECT_EQ((*first)->Data(), "CONFIGKEYFRAME");
  ASSERT_TRUE((*s)->touch("down", 1, 1));
  EXPECT_EQ(f.control(1 + 32).substr(1).substr(10, 8), be32(2399) + be32(1079));
  (*s)->close();
  // The list comes from adb itself, so this checks the forward's real state, not just a logged
  // command.
  EXPECT_EQ(RealAdb::adb({"forward", "--list"}).find(adb.serial()), std::string::npos)
      << "the forward is removed";
}

TEST_F(ScrcpyTest, BadStreamsEndTheScreen) {
  auto b = backend();
  {
    fakeServer f(fakeServer::mode::h265);
    forwardTo(f);
    auto s = startScrcpy(Context::Background(), b.get(), "emulator-5554", "/x/server", false, "");
    // The codec is shown as hex bytes: 68 32 36 35 is "h265".
    EXPECT_EQ(s.error().message(), "devices: scrcpy's server sends 68323635, not H.264");
    EXPECT_NE(read(stub + "/calls.txt").find("forward --remove tcp:" + std::to_string(f.port())),
              std::string::npos);
  }
  {
    fakeServer f(fakeServer::mode::zero);
    forwardTo(f);
    auto s = startScrcpy(Context::Background(), b.get(), "emulator-5554", "/x/server", false, "");
    // The opening is valid, so the start succeeds; the empty packet behind it ends the screen
    // later.
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->ended().Wait(Context::Background()));
    EXPECT_NE(read(stub + "/calls.txt").find("forward --remove tcp:" + std::to_string(f.port())),
              std::string::npos);
  }
  write(stub + "/forward", "* daemon started\n");
  EXPECT_EQ(
      startScrcpy(Context::Background(), b.get(), "emulator-5554", "/x/server", false, "").error().message(),
      "devices: adb forward said \"* daemon started\\n\"");
}

TEST_F(ScrcpyTest, ASilentServerFailsAfterFifteenSeconds) {
  FakeClock clock;
  opts.Clock = &clock;
  fakeServer f(fakeServer::mode::silent);
  forwardTo(f);
  auto b = backend();
  std::atomic<bool> done = false;
  Result<std::shared_ptr<scrcpyScreen>> s;
  std::thread t([&] {
    s = startScrcpy(Context::Background(), b.get(), "emulator-5554", "/x/server", false, "");
    done = true;
  });
  // Each turn moves time by 100 ms, and only when something waits on the clock, so no step is
  // spent before the code sleeps. Fifteen seconds take about 150 turns.
  while (!done) {
    // Time moves once the tries to connect began.
    if (f.accepted > 0 && clock.WaitForPending(1, milliseconds(100))) clock.Advance(milliseconds(100));
  }
  t.join();
  EXPECT_EQ(s.error().message(), "devices: scrcpy's server did not start on the emulator");
  EXPECT_NE(read(stub + "/calls.txt").find("forward --remove tcp:"), std::string::npos);
}

TEST_F(ScrcpyTest, TheServerFileIsFoundOrFetchedByItsDigest) {
  const std::string good = "the 4.0 server";
  net::Router r;
  r.Handle("GET", "/old", [](const net::ServerRequest&) {
    return net::ServerResponse{.status = 302, .headers = {{"Location", "/good"}}, .body = {}};
  });
  r.Handle("GET", "/good", [&](const net::ServerRequest&) { return net::ServerResponse{.body = good}; });
  r.Handle("GET", "/bad",
           [](const net::ServerRequest&) { return net::ServerResponse{.body = "something else"}; });
  auto srv = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(srv);
  const std::string base = "http://" + (*srv)->Addr();
  const std::string own = opts.Dir + "/scrcpy-server-4.0";

  write(root + "/other", "not it");
  env["VARNEL_SCRCPY_SERVER"] = root + "/other";
  auto bad = scrcpyServer(Context::Background(), opts, {.digest = Sha256Hex(good), .url = base + "/bad"});
  EXPECT_EQ(bad.error().message(),
            "devices: scrcpy's server could not be fetched: the file is not the expected one");
  // A download with the wrong digest must leave neither its temporary file nor the final one
  // behind.
  EXPECT_FALSE(std::filesystem::exists(own + ".new"));
  EXPECT_FALSE(std::filesystem::exists(own));

  auto fetched = scrcpyServer(Context::Background(), opts, {.digest = Sha256Hex(good), .url = base + "/old"});
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, own) << "the named file that does not match is passed over";
  EXPECT_EQ(read(own), good);
  write(root + "/other", good);
  // Both the named file and the fetched one match now; the named one wins, and /bad shows that no
  // download was needed.
  EXPECT_EQ(*scrcpyServer(Context::Background(), opts, {.digest = Sha256Hex(good), .url = base + "/bad"}),
            root + "/other");

  // A failed search blocks the next for 10 minutes.
  FakeClock clock;
  opts.Clock = &clock;
  env.erase("VARNEL_SCRCPY_SERVER");
  std::filesystem::remove(own);
  int searches = 0;
  auto a =
      std::make_unique<android>(opts, android::paths{.adb = "/bin/false", .emulator = {}, .avdHome = root},
                                std::set<std::string>{}, [&](const Context&) -> Result<std::string> {
                                  ++searches;
                                  return Fail(Error("devices: scrcpy's server could not be fetched: no"));
                                });
  EXPECT_FALSE(a->scrcpyServerPath(Context::Background()));
  // Within the ten minutes a fixed refusal comes back without a search, so the count below is 2
  // for three calls.
  EXPECT_EQ(a->scrcpyServerPath(Context::Background()).error().message(), kErrNoServer);
  clock.Advance(minutes(10));
  EXPECT_FALSE(a->scrcpyServerPath(Context::Background()));
  EXPECT_EQ(searches, 2);

  // A wrapper script names its home.
  write(root + "/scrcpy", "#!/bin/sh\nSCRCPY_HOME='/opt/scrcpy-4'\nexec /opt/scrcpy-4/scrcpy \"$@\"\n");
  auto next = scrcpyNextTo(root + "/scrcpy");
  EXPECT_EQ(next.back(), "/opt/scrcpy-4/scrcpy-server");
}

// A build whose digest is empty takes no server file, neither the one
// VARNEL_SCRCPY_SERVER names nor one that cannot be read (whose sum is
// empty too) nor its own, and fetches none.
TEST_F(ScrcpyTest, WithoutADigestNoServerFileIsTakenOrFetched) {
  EXPECT_EQ(scrcpyPins{}.digest, VARNEL_SCRCPY_SERVER_SHA256) << "the pins are the build's by default";
  std::atomic<int> asked = 0;
  net::Router r;
  r.Handle("GET", "/server", [&](const net::ServerRequest&) {
    ++asked;
    return net::ServerResponse{.body = "the 4.0 server"};
  });
  auto srv = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(srv);
  ASSERT_TRUE(MakeDirs(opts.Dir));
  write(opts.Dir + "/scrcpy-server-4.0", "the 4.0 server");
  write(root + "/named", "the 4.0 server");
  // A good file, a missing one and no name at all must give the same refusal, though the device
  // directory also holds a file.
  for (const std::string& named : {root + "/named", root + "/missing", std::string()}) {
    env["VARNEL_SCRCPY_SERVER"] = named;
    auto found = scrcpyServer(Context::Background(), opts,
                              {.digest = "", .url = "http://" + (*srv)->Addr() + "/server"});
    EXPECT_EQ(ErrText(found),
              "devices: scrcpy's server could not be fetched: the 4.0 server's digest is not built in")
        << named;
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(ScrcpyTest, AFailedStartFallsBackToScreenshots) {
  // The server file is found, so it is the push that fails; screen() must still return one, of
  // another kind than scrcpy's.
  write(stub + "/push.fail", "adb: error: failed to copy");
  write(root + "/server", "x");
  auto b = std::make_unique<android>(
      opts, android::paths{.adb = root + "/sdk/platform-tools/adb", .emulator = {}, .avdHome = root},
      std::set<std::string>{}, [&](const Context&) -> Result<std::string> { return root + "/server"; });
  auto s = b->screen(Context::Background(), "Pixel_9");
  ASSERT_TRUE(s);
  EXPECT_FALSE(dynamic_cast<scrcpyScreen*>(s->get()));
  (*s)->close();
}

}  // namespace
}  // namespace varnel::devices::androidsdk
