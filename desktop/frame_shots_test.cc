// Frame shots as the hub asks for them: the core's runner draws with the
// browser it finds and says which engine drew.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/core.h"
#include "desktop/core_rig_test.h"
#include "desktop/internal/riradur/riradur.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/net/server.h"
#include "testing/chromium.h"
#include "testing/fakehub/fakehub.h"
#include "testing/png_facts.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

// Plays the hub's side of a frame shot: sends the request to a running core and checks the path,
// engine and picture size that come back. askShot() does the exchange and unwraps two layers,
// first Answer and then the Shot held in its data. The tests differ in where the engine comes
// from: one points VARNEL_CHROME at a browser, the other points it at nothing and lets the core
// install an archive from a local server. Both wait for the core's caught_up frame before they ask
// for a shot.
struct Answer {
  std::string error;
  RawJson data;
};
VARNEL_RECORD(Answer, FIELD_OMIT(error), FIELD_OMIT(data));

struct Shot {
  std::string path;
  Bytes png;
  std::string engine;
};
VARNEL_RECORD(Shot, FIELD_OMIT(path), FIELD_OMIT(png), FIELD_OMIT(engine));

// Asks the core's runner for a frame shot as the hub does; its answer.
Result<Shot> askShot(rig::Rig& r, const std::string& id, const std::string& work, const std::string& shot) {
  // `shot` goes in as raw JSON and must be a whole object; `work` is put between quotes without
  // escaping.
  EXPECT_TRUE(r.hub->SendFrame("request", "t1",
                               R"({"kind":"frame_shot","work_dir":")" + work + R"(","shot":)" + shot + "}",
                               id, "user-1"));
  std::string got;
  EXPECT_TRUE(r.hub->WaitFrames(
      [&](const std::vector<testing::HubFrame>& all) {
        // Matching on the id as well as the type passes over answers to other requests. Empty data
        // does not count as an answer, so the wait goes on.
        for (const auto& f : all)
          if (f.type == "response" && f.id == id) got = f.data;
        return !got.empty();
      },
      seconds(90)));
  Answer answer = TRY(DecodeJson<Answer>(got));
  // An error in the answer becomes the failed Result, so the test prints the runner's own message.
  if (!answer.error.empty()) return Fail(Error(answer.error));
  return DecodeJson<Shot>(answer.data.text);
}

TEST(FrameShots, TheBrowserFoundDrawsAndIsNamed) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "Debian's chromium is not installed";
  rig::Rig r;
  // The answer's path is compared as text with one built from `work`, so symbolic links in the
  // temporary path are resolved first.
  const std::string work = std::filesystem::canonical(testing::MakeTempDir("work")).string();
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  const std::string chrome = testing::ChromiumWrapper(testing::MakeTempDir("chromium"));
  ::setenv("VARNEL_CHROME", chrome.c_str(), 1);
  // VARNEL_CHROME is set before the core is made, so the wrapper is found whenever the core looks
  // for a browser.
  auto core = r.make();
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.hub->WaitFrame("caught_up"));
  Result<Shot> shot =
      askShot(r, "f1", work, R"({"name":"Home Screen","html":"<p>hi","width":320,"height":200})");
  // The core is stopped and the variable cleared before the shot is asserted, because a failed
  // ASSERT returns at once and would leave the variable set for later tests.
  core->Stop();
  ::unsetenv("VARNEL_CHROME");
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->engine, "chrome");
  // The name becomes a file name: "Home Screen" is put in lower case, its space turns into a dash
  // and .png is added.
  EXPECT_EQ(shot->path, work + "/design/screens/home-screen.png");
  const std::string stored = testing::ReadFile(shot->path);
  EXPECT_EQ(stored, std::string(shot->png));
  auto size = testing::ReadPngSize(stored);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 320u);
  EXPECT_EQ(size->height, 200u);
}

// Fast shots on: the pinned archive (the Riradur stand-in, from a loopback
// release folder) installs into renderer, and frames are drawn with it.
TEST(FrameShots, FastShotsInstallRiradurAndDrawWithIt) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "Debian's chromium is not installed";
  const std::string rel = testing::MakeTempDir("release");
  std::filesystem::copy_file(testing::SourceDir() + "/testing/stubs/riradur", rel + "/riradur");
  // With -C the archive holds the bare name riradur and not the temporary folder's path.
  ASSERT_EQ(std::system(("tar -C " + rel + " -czf " + rel + "/a.tar.gz riradur").c_str()), 0);
  // The same bytes are served and hashed for the pin, so the checksum fits although the archive is
  // packed anew on each run.
  const std::string archive = testing::ReadFile(rel + "/a.tar.gz");
  net::Router router;
  // The handler refers to `archive`, which is declared before the server and so outlives it.
  router.Handle("GET", "/rel/a.tar.gz", [&](const net::ServerRequest&) {
    return net::ServerResponse{.status = 200, .body = archive};
  });
  // Port 0 lets the system choose a free port; Port() gives the real one for BaseURL below.
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server);

  rig::Rig r;
  const std::string work = std::filesystem::canonical(testing::MakeTempDir("work")).string();
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  ::setenv("VARNEL_CHROME", "/nonexistent", 1);
  auto s = std::make_unique<rig::RecordingShell>();
  // The core takes ownership of the shell, so the rig keeps a plain pointer that is good only
  // while the core lives.
  r.shell = s.get();
  // The platform is fixed to linux/amd64, so the single pin is found whatever machine runs the
  // test.
  auto core = std::make_unique<CoreObject>(
      r.options(), CoreParts{.shell = std::move(s),
                             .roots = std::vector<std::string>{},
                             .renderer = NewRiradurRenderer(riradur::Installer{
                                 .BaseURL = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/rel",
                                 .Pins = {{"linux/amd64", {"a.tar.gz", Sha256Hex(archive)}}},
                                 .GOOS = "linux",
                                 .GOARCH = "amd64"})});
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(r.hub->WaitFrame("caught_up"));
  ASSERT_TRUE(core->SetFastShots(true));
  // The install may still be running when SetFastShots() returns. Asking for the frame before the
  // state is ready could reach the core without an engine.
  EXPECT_TRUE(testing::WaitUntil([&] { return core->StateNow().fast_shots.status == "ready"; }));
  EXPECT_TRUE(riradur::StatusOf(r.dir + "/renderer").Installed);
  Result<Shot> shot =
      askShot(r, "f2", work, R"({"name":"fast.png","html":"<p>hi","width":300,"height":200})");
  core->Stop();
  (*server)->Shutdown(seconds(1));
  ::unsetenv("VARNEL_CHROME");
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->engine, "riradur");
  // A name that already ends in .png gets no second ending.
  EXPECT_EQ(shot->path, work + "/design/screens/fast.png");
  auto size = testing::ReadPngSize(shot->png);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 300u);
}

}  // namespace
}  // namespace varnel::desktop
