/*
 * Tests the Riradur path from its argument list and ready-file polling up to whole renders against
 * a stub server program. Each render test gets its own copy of the stub, and a mode file beside it
 * selects how it behaves. Drawing needs an installed Chromium and is skipped without one. The
 * tests that render also check that no private folder is left behind, which assumes no other
 * Riradur render is running at that moment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "desktop/internal/framerender/cdp.h"
#include "desktop/internal/framerender/framerender.h"
#include "testing/chromium.h"
#include "testing/png_facts.h"
#include "testing/support.h"

namespace varnel::desktop::framerender {
namespace {

namespace fs = std::filesystem;

// The stand-in server copied into a folder of its own, with its mode.
std::string standIn(const std::string& mode = "") {
  const std::string dir = testing::MakeTempDir("riradur");
  const std::string bin = dir + "/riradur";
  fs::copy_file(testing::SourceDir() + "/testing/stubs/riradur", bin);
  ::chmod(bin.c_str(), 0755);
  // The mode travels in a file next to the program because RenderRiradur fixes both the arguments
  // and the environment, leaving no other way to pass it.
  if (!mode.empty()) testing::WriteFile(bin + ".mode", mode);
  return bin;
}

int riradurFoldersLeft() {
  int n = 0;
  const char* tmp = std::getenv("TMPDIR");
  for (const auto& e : fs::directory_iterator(tmp ? tmp : "/tmp"))
    if (e.path().filename().string().starts_with("varnel-riradur-")) n++;
  return n;
}

TEST(Riradur, ArgumentsAndTheReadyFile) {
  std::vector<std::string> a = riradurArgs("/t/ready.json", "127.0.0.1:5");
  std::vector<std::string> want{"--proxy",
                                "http://127.0.0.1:5",
                                "--v8-flags",
                                "--max-old-space-size=256",
                                "serve",
                                "--port",
                                "0",
                                "--host",
                                "127.0.0.1",
                                "--ready-file",
                                "/t/ready.json",
                                "--max-connections",
                                "1",
                                "--quiet"};
  // Mirrors the folder check in riradurArgs, so the test holds on machines with and without system
  // fonts.
  if (fs::is_directory("/usr/share/fonts")) want.insert(want.end(), {"--font-dir", "/usr/share/fonts"});
  EXPECT_EQ(a, want);

  const std::string ready = testing::MakeTempDir("ready") + "/ready.json";
  Latch exited;
  testing::WriteFile(ready, "");
  // The file goes from empty to port 0 to a real port. Each early state lasts 120 ms, longer than
  // two 50 ms polls, so the loop has to read it and carry on.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    testing::WriteFile(ready, R"({"port":0})");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    testing::WriteFile(ready, R"({"port":9222})");
  });
  Result<std::string> ws = awaitReady(Context::Background(), ready, exited);
  // Joined before the ASSERT, since returning early with a joinable thread would terminate the
  // program.
  later.join();
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(*ws, "ws://127.0.0.1:9222/devtools/browser");
  // The file is read before the latch is checked, so it must go first or the second call would
  // still succeed.
  fs::remove(ready);
  exited.Close();
  EXPECT_EQ(awaitReady(Context::Background(), ready, exited).error().message(), "(it stopped)");
}

TEST(Riradur, AServerThatEndsFirstDidNotStart) {
  Result<std::string> png = RenderRiradur(Context::Background(), standIn("exit"), "<p>", 10, 10, false);
  ASSERT_FALSE(png);
  // The reason in brackets comes from awaitReady and the rest is the end of the server's error
  // output.
  EXPECT_EQ(png.error().message(), "The renderer did not start: (it stopped) riradur: no display");
  EXPECT_EQ(riradurFoldersLeft(), 0);
}

TEST(Riradur, DrawsWithTheStandInOverDevTools) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "Debian's chromium is not installed";
  const std::string bin = standIn();
  const std::string frame =
      "<style>body{margin:0;background:rgb(255,255,255)}@media (prefers-color-scheme: dark)"
      "{body{background:rgb(0,0,0)}}</style>";
  for (bool dark : {false, true}) {
    // Goes through Hub, so the choice of engine is tested along with the drawing.
    Result<std::string> png =
        Hub{.Engine = "riradur", .Bin = bin}.Render(Context::Background(), frame, 300, 200, dark);
    ASSERT_TRUE(png) << png.error().message();
    auto size = testing::ReadPngSize(*png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 300u);
    EXPECT_EQ(size->height, 200u);
    // The centre of the 300 by 200 picture shows the body colour, black for dark and white for
    // light.
    EXPECT_EQ(testing::PngPixel(*png, 150, 100), dark ? 0x000000ffu : 0xffffffffu) << "dark " << dark;
  }
  EXPECT_EQ(riradurFoldersLeft(), 0);
  // "Riradur" is not the engine word: the browser path runs the program.
  Result<std::string> other =
      Hub{.Engine = "Riradur", .Bin = bin}.Render(Context::Background(), frame, 3, 3, false);
  ASSERT_FALSE(other);
  // The stub rejects the browser's arguments with status 2, which proves that the other path
  // started it.
  EXPECT_EQ(other.error().message(), "The browser made no picture (exit status 2): riradur: unknown command");
}

}  // namespace
}  // namespace varnel::desktop::framerender
