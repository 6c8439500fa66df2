#include "internal/devices/simulator/helper.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/devices/simulator/sim_fixture_test.h"

namespace varnel::devices::simulator {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  // The listing's own descriptor is counted as well. Every call includes it, so comparing two
  // counts still works.
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class HelperTest : public SimTest {
 protected:
  void SetUp() override {
    // Must run first: the record folder is made under the root the base fixture provides.
    SimTest::SetUp();
    rec = root + "/rec";
    ASSERT_TRUE(MakeDirs(rec));
  }
  // The commands the stand-in read, once it answered an "ax" sent last.
  std::string commands(helperScreen& s) {
    // Commands are handled in order, so an answer to "ax" proves that the lines before it were
    // read. Opening the file without this wait could be too early.
    auto ax = s.accessibility(Context::Background());
    EXPECT_TRUE(ax) << (ax ? "" : ax.error().message());
    return read(rec + "/commands.txt");
  }
  std::string rec;
};

TEST_F(HelperTest, SimviewIsBuiltOnceAndAnewForAnotherXcode) {
  helper h(opts, paths);
  const Context& bg = Context::Background();
  auto first = h.binary(bg, dev);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::filesystem::path(*first).filename().string().starts_with("varnel-simview-"));
  // The prefix has 15 characters and the digest 12 digits, 27 in all.
  EXPECT_EQ(std::filesystem::path(*first).filename().string().size(), 15u + 12);
  EXPECT_EQ(read(opts.Dir + "/simview.m"), simviewSource());
  struct stat st {};
  ASSERT_EQ(::stat(opts.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(*h.binary(bg, dev), *first);
  // A new helper has an empty path_, so this call has to find the build on disk, where the call
  // above could use the remembered path.
  helper again(opts, paths);
  ASSERT_EQ(*again.binary(bg, dev), *first) << "the file is found after a restart";
  // Three calls, one compile. The version queries are recorded too but contain no " -o ".
  EXPECT_EQ(count(calls(), " -o "), 1u) << calls();
  // Searching for the first compile flag skips the "clang --version" queries recorded earlier.
  const std::string compile = calls().substr(calls().find("clang -fobjc-arc"));
  EXPECT_EQ(
      compile.substr(0, compile.find('\n')),
      "clang -fobjc-arc -O2 -framework Foundation -framework CoreGraphics -framework CoreVideo -framework "
      "CoreMedia -framework ImageIO -framework IOSurface -framework VideoToolbox " +
          opts.Dir + "/simview.m -o " + *first + ".new");

  // Stands for a build that broke off: it has the simview prefix and is not the file kept, so the
  // next successful build removes it.
  write(opts.Dir + "/varnel-simview-000000000000.new", "left over");
  // Only the developer folder differs. It is part of the digest, so the name changes although
  // source and compiler stay the same.
  auto other = h.binary(bg, root + "/Xcode-beta.app/Contents/Developer");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_FALSE(std::filesystem::exists(*first)) << "the old build is removed";
  EXPECT_FALSE(std::filesystem::exists(opts.Dir + "/varnel-simview-000000000000.new"));
  EXPECT_EQ(count(calls(), " -o "), 2u);

  // The new version line gives a name that was never built, so the compiler has to run and its
  // failure shows.
  write(stub + "/clang-version", "Apple clang version 17");
  write(stub + "/clang.fail", "a\nb\nc\nsimview.m:1: error: nope");
  // Of the four lines the compiler wrote, the last three reach the message.
  EXPECT_EQ(h.binary(bg, dev).error().message(),
            "devices: the simulator helper did not compile: b\nc\nsimview.m:1: error: nope");

  std::filesystem::remove(stub + "/clang.fail");
  auto ax = h.simax(bg);
  ASSERT_TRUE(ax) << ax.error().message();
  EXPECT_TRUE(std::filesystem::path(*ax).filename().string().starts_with("varnel-simax-"));
  EXPECT_NE(
      calls().find("--sdk iphonesimulator clang -fobjc-arc -O2 -arch arm64 -mios-simulator-version-min=15.0 "
                   "-framework Foundation " +
                   opts.Dir + "/simax.m -o " + *ax + ".new"),
      std::string::npos);
  // simax is not remembered in path_, so this second call goes by the file on disk and still
  // compiles nothing.
  ASSERT_EQ(*h.simax(bg), *ax);
  EXPECT_EQ(count(calls(), "simax.m -o"), 1u);
}

TEST_F(HelperTest, ScreenSendsTheProtocolsLines) {
  // The doubled braces are fmt's escapes for single ones; scenarios passed without fmt::format use
  // plain braces.
  scenario(fmt::format(R"({{"record":"{}","width":1179,"height":2556}})", rec));
  helper h(opts, paths);
  auto s = h.start(Context::Background(), "UDID-1");
  ASSERT_TRUE(s) << s.error().message();
  // No frame has been asked for yet, so the size can only come from the line that made start()
  // return.
  EXPECT_EQ((*s)->size(), std::make_pair(1179, 2556)) << "from the ready line";
  EXPECT_EQ(read(rec + "/argv.json"), fmt::format("[\"{}\",\"UDID-1\"]\n", dev));

  ASSERT_TRUE((*s)->key(4, true));
  // 0.97 is the bound itself and counts as the bottom edge, so "edge 3" goes first; 0.969 lies
  // just above it. The move at 0.99 gets no edge line, since only "down" does.
  ASSERT_TRUE((*s)->touch("down", 0.5, 0.97));
  ASSERT_TRUE((*s)->touch("down", 0.5, 0.969));
  ASSERT_TRUE((*s)->touch("move", 0.25, 0.99));
  // Refused before anything is written, as is the unknown button, so neither appears in the
  // recorded commands below.
  EXPECT_EQ((*s)->touch("up", 1.0001, 0.5).error().message(), kErrOutside);
  EXPECT_EQ((*s)->button("siri").error().message(), kErrNoButton);
  ASSERT_TRUE((*s)->button("lock"));
  ASSERT_TRUE((*s)->paste());
  ASSERT_TRUE((*s)->orient(3));
  EXPECT_EQ(commands(**s),
            "key 225 down\nkey 4 down\nkey 4 up\nkey 225 up\n"
            "edge 3\ntouch down 0.5000 0.9700\ntouch down 0.5000 0.9690\ntouch move 0.2500 0.9900\n"
            "button lock\nkey 227 down\nkey 25 down\nkey 25 up\nkey 227 up\norient 3\nax\n");
  EXPECT_EQ((*s)->size(), std::make_pair(1179, 2556)) << "an answer leaves the size";

  auto f = (*s)->next(Context::Background(), 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->JPEG, "jpeg-1");
  EXPECT_EQ(f->Width, 1179);
  (*s)->close();
  EXPECT_TRUE((*s)->ended().Closed());
  // close() has let the process go, so send() fails at once and writes nothing.
  EXPECT_EQ((*s)->send("frame").error().message(), kErrScreenGone);
}

TEST_F(HelperTest, VideoLinesFollowTheWishes) {
  const std::string annexb = root + "/clip.h264";
  // Zero only if ffmpeg ran and could encode H.264. Otherwise the scenario gets an empty path: the
  // command lines are still checked and just the frame checks are skipped.
  const bool haveFfmpeg =
      std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=128x96:rate=10 -frames:v 12 -c:v libx264 "
                   "-g 6 -bsf:v h264_mp4toannexb -f h264 -y " +
                   annexb + " 2>/dev/null")
                      .c_str()) == 0;
  scenario(fmt::format(R"({{"record":"{}","annexb":"{}"}})", rec, haveFfmpeg ? annexb : ""));
  helper h(opts, paths);
  auto s = h.start(Context::Background(), "U");
  ASSERT_TRUE(s) << s.error().message();
  auto sub = (*s)->watchVideo({.Side = 1280, .Rate = 3'000'000});
  sub->setWant({.Side = 1280, .Rate = 5'000'000});
  sub->close();
  auto again = (*s)->watchVideo({.Side = 1280, .Rate = 3'000'000});
  // The second wish keeps side 1280, so only the bitrate is sent. Closing the only viewer turns
  // the video off and resets side_, which is why the same side then needs a whole video line.
  EXPECT_EQ(commands(**s),
            "video 3000000 1280\nkey\nbitrate 5000000\nvideo off\nvideo 3000000 1280\nkey\nax\n")
      << "on again at the same side is a video line";
  if (!haveFfmpeg) GTEST_SKIP() << "no ffmpeg with libx264: the H.264 frames are not checked";
  // Two video lines each sent the clip: its first packet is a key frame
  // with the parameter sets in front.
  auto first = again->C.Pop(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->Key);
  // The width comes from the frame's header, not from the clip, which is 128 pixels wide.
  EXPECT_EQ((*first)->Width, 1179);
  EXPECT_TRUE((*first)->Data().starts_with(std::string("\0\0\0\1", 4)));
  // The start code fills bytes 0 to 3, so byte 4 is the H.264 unit header. Its low five bits are
  // the type: 0x67 & 0x1f is 7, a sequence parameter set.
  EXPECT_EQ((*first)->Data()[4] & 0x1f, 7) << "SPS first";
  auto second = again->C.Pop(Context::Background());
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->Key);
}

TEST_F(HelperTest, StartFailures) {
  // This clock moves only when advanced, so the two "exit" cases below must end through the
  // program's own end, not through the time limit.
  FakeClock clock;
  opts.Clock = &clock;
  helper h(opts, paths);

  scenario(R"({"mode":"exit","problem":"This simulator is not running"})");
  EXPECT_EQ(h.start(Context::Background(), "U").error().message(),
            "devices: the simulator helper stopped: This simulator is not running");
  scenario(R"({"mode":"exit","problem":""})");
  EXPECT_EQ(h.start(Context::Background(), "U").error().message(),
            "devices: the simulator helper stopped: no reason given");

  scenario(fmt::format(R"({{"mode":"never","record":"{}"}})", rec));
  Result<std::shared_ptr<helperScreen>> never;
  // Atomic because it is read while the thread runs; `never` is read only after the join.
  std::atomic<bool> returned = false;
  std::thread t([&] {
    never = h.start(Context::Background(), "U");
    returned = true;
  });
  // Advancing before start() has set its timer would lose the 14 seconds, and the limit would then
  // count from the later time.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(14));
  EXPECT_FALSE(returned) << "still waiting at 14 s";
  // 14 + 1 reaches the 15 seconds of kReadyWithin.
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(never.error().message(), kErrNotFound);

  write(stub + "/clang.fail", "no SDK");
  // With the build gone from disk and a new helper whose path_ is empty, the program has to be
  // compiled, so the failure is met.
  std::filesystem::remove_all(opts.Dir);
  helper fresh(opts, paths);
  EXPECT_EQ(fresh.start(Context::Background(), "U").error().message(),
            "devices: the simulator helper did not compile: no SDK");
  ::setenv("VARNEL_XCODE_SELECT", "fail", 1);
  // The developer folder is asked for before any build, so this error wins although the compiler
  // is still set to fail.
  EXPECT_TRUE(fresh.start(Context::Background(), "U")
                  .error()
                  .message()
                  .starts_with("devices: Xcode is not set up (xcode-select -p): "));
}

TEST_F(HelperTest, AProgramWhoseOutputEndsLeavesNoDescriptors) {
  scenario(R"({"mode":"endout"})");
  helper h(opts, paths);
  // Built ahead of the count, so that start() below only has to launch the program.
  ASSERT_TRUE(h.binary(Context::Background(), dev));
  const size_t before = openDescriptors();
  {
    auto s = h.start(Context::Background(), "U");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->ended().Wait(Context::Background()));
    // The frames end only after the process was let go, so the count can be compared at once,
    // without a pause.
    EXPECT_EQ(openDescriptors(), before) << "its pipes are closed once its output ended";
    EXPECT_FALSE((*s)->proc());
    EXPECT_EQ((*s)->send("key").error().message(), kErrScreenGone);
    EXPECT_EQ((*s)->next(Context::Background(), 0).error().message(), kErrScreenGone);
    (*s)->close();
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(HelperTest, CloseKillsAProgramThatStaysAfterItsInputEnds) {
  FakeClock clock;
  opts.Clock = &clock;
  scenario(R"({"mode":"ignoreeof"})");
  helper h(opts, paths);
  auto s = h.start(Context::Background(), "U");
  ASSERT_TRUE(s) << s.error().message();
  // A reference of the test's own: close() empties the screen's, and the process's end is checked
  // after that.
  auto p = (*s)->proc();
  // close() blocks until the fake clock moves, so it needs a thread while the test advances the
  // time.
  std::thread closer([&] { (*s)->close(); });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(p->Closed().Closed()) << "given 2 s";
  clock.Advance(helperScreen::kCloseWait);
  closer.join();
  EXPECT_TRUE(p->Closed().Closed());
  EXPECT_TRUE((*s)->ended().Closed());
}

TEST_F(HelperTest, AccessibilityAnswersAndTimesOut) {
  FakeClock clock;
  opts.Clock = &clock;
  scenario(R"({"mode":"never"})");
  // The stand-in never answers "ax" before it is ready; take its process as
  // a screen without waiting.
  helper h(opts, paths);
  const std::string program = *h.binary(Context::Background(), dev);
  auto p = opts.Exec->Start(program, {dev, "U"});
  ASSERT_TRUE(p);
  auto s = helperScreen::make(*p, opts.Log, clock);
  ASSERT_TRUE(s->send("frame"));
  // The stand-in answers "ax" even unready; an answer for a request that
  // timed out is dropped by the next one.
  Result<std::string> got;
  std::thread t([&] { got = s->accessibility(Context::Background()); });
  ASSERT_TRUE(clock.WaitForPending(1));
  // The clock is never advanced, so the time limit cannot be what ends this thread.
  t.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->find("\"pid\":42"), std::string::npos);
  s->close();
  // Sending "ax" already fails here, so the call returns without starting a wait that the fake
  // clock would never end.
  EXPECT_EQ(s->accessibility(Context::Background()).error().message(), kErrScreenGone);
}

}  // namespace
}  // namespace varnel::devices::simulator
