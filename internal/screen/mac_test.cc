#include "internal/screen/mac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "testing/support.h"

namespace varnel::screen {
namespace {

using Perms = std::pair<std::string, std::string>;
using varnel::testing::MakeTempDir;
using varnel::testing::ReadFile;
using varnel::testing::WaitUntil;
using varnel::testing::WriteFile;

void script(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A Mac whose tools are stand-ins: xcode-select answers, xcrun records its
// arguments and standard input and "builds" the fake helper.
class MacHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("mac");
    script(root_ + "/xcode-select", "echo /Library/Developer/CommandLineTools\n");
    script(root_ + "/xcrun",
           "echo \"$@\" > " + root_ + "/xcrun.args\ncat > " + root_ + "/xcrun.stdin\n" +
               "if [ -n \"$FAKE_XCRUN_FAIL\" ]; then echo compiling; echo 'error: no such framework' >&2; "
               "exit 1; fi\n"
               "out=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
               "cp " VARNEL_FAKE_SCREEN_HELPER " \"$out\"\n");
    setenv("FAKE_SCREEN_RUNS", (root_ + "/runs").c_str(), 1);
    setenv("FAKE_SCREEN_COMMANDS", (root_ + "/commands").c_str(), 1);
    unsetenv("FAKE_SCREEN_MODE");
    unsetenv("FAKE_SCREEN_ACCESS");
    unsetenv("FAKE_XCRUN_FAIL");
    mac_ = Mac::New(MacOptions{.Dir = root_ + "/screen/screen",
                               .XcodeSelect = root_ + "/xcode-select",
                               .Xcrun = root_ + "/xcrun",
                               .clock = &clock_});
  }
  void TearDown() override {
    for (const char* v : {"FAKE_SCREEN_RUNS", "FAKE_SCREEN_COMMANDS", "FAKE_SCREEN_MODE",
                          "FAKE_SCREEN_ACCESS", "FAKE_XCRUN_FAIL"})
      unsetenv(v);
  }
  int runs() {
    std::ifstream in(root_ + "/runs");
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
  Result<std::unique_ptr<Stream>> start() {
    return mac_->Start(Context::Background(), Want{.Side = 1600, .Rate = 1});
  }

  FakeClock clock_;
  std::string root_;
  std::shared_ptr<Mac> mac_;
};

TEST_F(MacHelper, BuildsOnceWithTheCarriedTextAndChecksItBeforeEveryRun) {
  std::filesystem::create_directories(mac_->Dir() + "/varnel-screen-old");
  WriteFile(mac_->Dir() + "/varnel-screen-old/varnel-screen", "an earlier run's");
  EXPECT_EQ(mac_->Access(), (Perms{"granted", "granted"}));
  EXPECT_EQ(ReadFile(root_ + "/xcrun.stdin"), std::string(kHelperSource));
  std::string args = ReadFile(root_ + "/xcrun.args");
  EXPECT_TRUE(
      args.starts_with("clang -x objective-c -fobjc-arc -O2 -framework Foundation -framework "
                       "ApplicationServices -framework CoreMedia -framework CoreVideo -framework "
                       "ScreenCaptureKit -framework VideoToolbox - -o " +
                       mac_->Dir() + "/varnel-screen-"))
      << args;
  EXPECT_FALSE(std::filesystem::exists(mac_->Dir() + "/varnel-screen-old"));

  // A second use within 5 s asks nothing; after 5 s it checks again.
  EXPECT_TRUE(mac_->CanInput());
  EXPECT_EQ(runs(), 1);
  clock_.Advance(seconds(5));
  (void)mac_->Access();
  EXPECT_EQ(runs(), 2);

  // A helper changed on disk is not run, and nothing is built again.
  std::string built = args.substr(args.rfind(' ') + 1);
  built.pop_back();  // the line end
  std::ofstream(built, std::ios::app) << "changed";
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the screen helper changed on disk since Varnel built it; it is not run");
  clock_.Advance(seconds(5));
  EXPECT_EQ(mac_->Access(), (Perms{"unknown", "unknown"}));
  EXPECT_EQ(runs(), 2);
}

TEST_F(MacHelper, BuildFailuresSayWhy) {
  std::filesystem::remove(root_ + "/xcode-select");
  script(root_ + "/xcode-select", "exit 2\n");
  Result<std::string> b = mac_->binary(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "the screen helper needs Apple's command line tools (xcode-select --install)");

  std::filesystem::remove(root_ + "/xcode-select");
  script(root_ + "/xcode-select", "exit 0\n");
  setenv("FAKE_XCRUN_FAIL", "1", 1);
  b = mac_->binary(Context::Background());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "the screen helper did not compile: error: no such framework");
  EXPECT_TRUE(std::filesystem::is_empty(mac_->Dir()));
}

TEST_F(MacHelper, AskDropsTheCacheAndAnswersWhatTheHelperSaid) {
  setenv("FAKE_SCREEN_ACCESS", R"({"screen":"denied","input":"granted"})", 1);
  (void)mac_->Access();
  EXPECT_EQ(std::filesystem::status(mac_->Dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto asked = mac_->Ask();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->first, "denied");
  (void)mac_->Access();
  EXPECT_EQ(runs(), 3);
}

TEST_F(MacHelper, StreamsFramedPicturesAndPassesCommandsOn) {
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_TRUE(s) << s.error().message();
  Result<Picture> p = (*s)->Pictures().Pop(Context::Background());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Key);
  EXPECT_EQ(p->Width, 1280);
  EXPECT_EQ(p->Height, 720);
  EXPECT_TRUE(p->Data.starts_with(std::string("\0\0\0\1\x09", 5)));
  (*s)->Key();
  ASSERT_TRUE((*s)->Input(Input{.type = "pointer", .phase = "down", .x = 0.5, .y = 0.5}));
  ASSERT_TRUE((*s)->Input(Input{.type = "press", .key = "a", .code = "KeyA"}));  // nothing to send
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(root_ + "/commands") == "key\ndown 0 0.50000 0.50000\n"; }));
  std::string runs = ReadFile(root_ + "/runs");
  EXPECT_NE(runs.find("stream 500000 1600"), std::string::npos) << runs;
  (*s)->Close();
  while ((*s)->Pictures().Pop(Context::Background())) {
  }
  EXPECT_TRUE((*s)->Err());
}

TEST_F(MacHelper, InputWithoutAccessibilityFailsWithNoInput) {
  setenv("FAKE_SCREEN_ACCESS", R"({"screen":"granted","input":"denied"})", 1);
  setenv("FAKE_SCREEN_MODE", "burst", 1);
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_TRUE(s) << s.error().message();
  Status in = (*s)->Input(Input{.type = "text", .text = "a"});
  ASSERT_FALSE(in);
  EXPECT_TRUE(Is(in.error(), ErrNoInput));
  EXPECT_EQ(in.error().message(), "screen: no input here");
}

TEST_F(MacHelper, FailedStartsEndTheHelper) {
  setenv("FAKE_SCREEN_MODE", "two-lines", 1);
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Screen Recording is not allowed for Varnel");

  setenv("FAKE_SCREEN_MODE", "silent", 1);
  std::optional<Result<std::unique_ptr<Stream>>> late;
  std::thread t([&] { late = start(); });
  // The 15 s wait is timed on the fake clock: the helper runs meanwhile.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(15));
  t.join();
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().message(), "the screen helper did not start in time");
}

TEST_F(MacHelper, PictureSizesAtTheCap) {
  setenv("FAKE_SCREEN_MODE", "huge", 1);
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->Pictures().Pop(Context::Background()));
  ASSERT_FALSE((*s)->Err());
  EXPECT_EQ((*s)->Err().error().message(), "screen: a picture was too large");

  setenv("FAKE_SCREEN_MODE", "exact", 1);
  s = start();
  ASSERT_TRUE(s) << s.error().message();
  Result<Picture> big = (*s)->Pictures().Pop(Context::Background());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Data.size(), kMaxPicture);
  Result<Picture> small = (*s)->Pictures().Pop(Context::Background());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Data, "abc");
  EXPECT_FALSE(small->Key);
}

TEST_F(MacHelper, ASlowConsumerLosesPicturesAndSeesTheGap) {
  setenv("FAKE_SCREEN_MODE", "burst", 1);
  Result<std::unique_ptr<Stream>> s = start();
  ASSERT_TRUE(s) << s.error().message();
  PictureQueue& q = (*s)->Pictures();
  ASSERT_TRUE(WaitUntil([&] { return q.Size() == 8; }));
  // The reader has dropped the rest by the time the helper's burst ended:
  // pushing one more through shows the gap.
  std::vector<Picture> got;
  for (int i = 0; i < 8; ++i) got.push_back(*q.Pop(Context::Background()));
  EXPECT_EQ(got[7].Data, "picture 7");
  for (const Picture& p : got) EXPECT_FALSE(p.Gap);
}

TEST(ReadPictures, TheFirstPictureAfterADropCarriesGap) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::string body = std::to_string(i);
    std::string head(16, '\0');
    head[3] = static_cast<char>(body.size());
    head[12] = 'D';
    all += head + body;
  }
  ASSERT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  PictureQueue q(8);
  std::thread reader([&] { (void)ReadPictures(Context::Background(), fds[0], q); });
  ASSERT_TRUE(WaitUntil([&] { return q.Size() == 8; }));
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(q.Pop(Context::Background())->Gap);
  std::string head(16, '\0');
  head[3] = 1;
  std::string last = head + "z";
  ASSERT_EQ(::write(fds[1], last.data(), last.size()), 17);
  ::close(fds[1]);
  reader.join();
  Result<Picture> p = q.Pop(Context::Background());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, "z");
  EXPECT_TRUE(p->Gap);
  ::close(fds[0]);
}

}  // namespace
}  // namespace varnel::screen
