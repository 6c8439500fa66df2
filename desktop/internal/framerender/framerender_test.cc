/*
 * Exercises the browser path first through its string builders, then with shell scripts posing as
 * browsers, and last with a real Chromium, whose tests are skipped where it is not installed. The
 * scripts fix the exit status, the output and the picture size exactly, while the real browser
 * shows that pixels come out right and that a frame cannot reach a local server. The folder counts
 * look at the shared temporary folder, so another render running at that moment would upset them.
 * The lookup test changes process-wide environment variables and puts HOME and PATH back at its
 * end.
 */
#include "desktop/internal/framerender/framerender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "internal/base/context.h"
#include "internal/net/server.h"
#include "testing/chromium.h"
#include "testing/png_facts.h"
#include "testing/support.h"

namespace varnel::desktop::framerender {
namespace {

namespace fs = std::filesystem;
using testing::ReadPngSize;

// The shebang line and the execute bits let the returned path be started directly, just like a
// browser binary.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  testing::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// No "varnel-frame-" folder is left in the temporary folder.
int framesLeft() {
  int n = 0;
  const char* tmp = std::getenv("TMPDIR");
  for (const auto& e : fs::directory_iterator(tmp ? tmp : "/tmp"))
    if (e.path().filename().string().starts_with("varnel-frame-")) n++;
  return n;
}

TEST(FrameRender, ArgumentsPolicyAndPage) {
  // One call covers both ends of the clamp: width 0 becomes 1 and height 5000 becomes 4000. The
  // light call below swaps the sides and adds a negative one.
  std::vector<std::string> dark = ChromeArgs("/t", 0, 5000, true);
  // Sixteen fixed arguments, two for dark and the page make 19; light has one appearance argument
  // and so 18. It is an ASSERT because the lines below index into the vector.
  ASSERT_EQ(dark.size(), 19u);
  EXPECT_EQ(dark[0], "--headless=new");
  EXPECT_EQ(dark[11], "--user-data-dir=/t/profile");
  EXPECT_EQ(dark[12],
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE cdn.jsdelivr.net, EXCLUDE unpkg.com, EXCLUDE "
            "cdnjs.cloudflare.com");
  EXPECT_EQ(dark[13], "--window-size=1,4000");
  EXPECT_EQ(dark[15], "--screenshot=/t/shot.png");
  EXPECT_EQ(std::vector<std::string>(dark.end() - 3, dark.end()),
            (std::vector<std::string>{"--force-dark-mode", "--blink-settings=preferredColorScheme=0",
                                      "file:///t/page.html"}));
  std::vector<std::string> light = ChromeArgs("rel", 5000, -3, false);
  ASSERT_EQ(light.size(), 18u);
  EXPECT_EQ(light[13], "--window-size=4000,1");
  EXPECT_EQ(std::vector<std::string>(light.end() - 2, light.end()),
            (std::vector<std::string>{"--blink-settings=preferredColorScheme=1", "file:///rel/page.html"}));

  // Spelled out in full, so a change to a directive or to the host setting has to be repeated
  // here.
  EXPECT_EQ(
      Policy(),
      "default-src 'none'; script-src 'unsafe-inline' https://cdn.jsdelivr.net https://unpkg.com "
      "https://cdnjs.cloudflare.com; style-src 'unsafe-inline' https://cdn.jsdelivr.net https://unpkg.com "
      "https://cdnjs.cloudflare.com; img-src data: blob:; font-src data: https://cdn.jsdelivr.net "
      "https://unpkg.com https://cdnjs.cloudflare.com; media-src data: blob:; connect-src 'none'; "
      "form-action 'none'; frame-src 'none'; base-uri 'none'");
  // The input holds all four characters that are escaped, plus an apostrophe that must come
  // through untouched.
  const std::string page = OuterPage("<p a=\"1\">&'</p>");
  EXPECT_TRUE(page.ends_with("&lt;p a=&quot;1&quot;&gt;&amp;'&lt;/p&gt;\"></iframe>")) << page;
  EXPECT_TRUE(page.starts_with("<!doctype html><meta charset=\"utf-8\"><style>html,body{margin:0;"));
  EXPECT_NE(page.find("<iframe sandbox=\"allow-scripts\" srcdoc=\"&lt;!doctype html&gt;&lt;meta "
                      "http-equiv=&quot;Content-Security-Policy&quot;"),
            std::string::npos);
  // Characters outside the slug's alphabet act as separators, a run of them gives one dash, and
  // dashes at the ends are dropped. A name with nothing left becomes "frame", and 80 letters are
  // cut to 60.
  for (auto [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"Home Screen", "home-screen"},
                                                        {"  Über -- Settings!", "ber-settings"},
                                                        {"", "frame"},
                                                        {"---", "frame"},
                                                        {std::string(80, 'a'), std::string(60, 'a')}})
    EXPECT_EQ(Slug(in), out) << in;
  EXPECT_EQ(TookTooLong("browser", kLimit), "The browser took longer than 45s to draw the frame.");
}

TEST(FrameRender, FindLooksInTheEnvironmentTheBundlesThenPath) {
  const std::string dir = testing::MakeTempDir("find");
  const std::string home = dir + "/home", bin = dir + "/bin";
  fs::create_directories(home + "/Applications/Chromium.app/Contents/MacOS");
  fs::create_directories(bin);
  // The bundle sits under HOME, so this expects no listed browser that ranks as high or higher in
  // /Applications, which is searched too.
  const std::string bundled =
      script(home + "/Applications/Chromium.app/Contents/MacOS", "Chromium", "exit 0\n");
  const std::string edge = script(bin, "msedge", "exit 0\n");
  const std::string brave = script(bin, "brave-browser", "exit 0\n");
  // Copied into strings because a pointer from getenv may not survive the setenv calls that
  // follow.
  const std::string old_home = std::getenv("HOME"), old_path = std::getenv("PATH");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("PATH", bin.c_str(), 1);
  ::setenv("VARNEL_CHROME", dir.c_str(), 1);  // a folder: ignored
  EXPECT_EQ(FromEnv(), "");
  EXPECT_EQ(Find(), bundled);
  // With the bundle gone and the variable naming a missing path, only the PATH search is left to
  // answer.
  fs::remove(bundled);
  ::setenv("VARNEL_CHROME", (dir + "/missing").c_str(), 1);
  EXPECT_EQ(Find(), brave);  // brave-browser comes before msedge
  ::setenv("VARNEL_CHROME", edge.c_str(), 1);
  // The variable wins although brave-browser, which ranks ahead of msedge on the PATH, is still
  // there.
  EXPECT_EQ(Find(), edge);
  ::unsetenv("VARNEL_CHROME");
  ::setenv("HOME", old_home.c_str(), 1);
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(FrameRender, FakeBrowsers) {
  const std::string dir = testing::MakeTempDir("fake");
  // The picture path is the argument that begins --screenshot=.
  const std::string shot = "for a; do case $a in --screenshot=*) out=${a#--screenshot=};; esac; done\n";
  const Context bg = Context::Background();

  // Exit status 0 without a picture: the sentence names no status, and the output is quoted
  // without its outer blanks.
  auto quiet = Render(bg, script(dir, "quiet", "echo '  it broke  '\n"), "<p>", 10, 10, false);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "The browser made no picture: it broke");
  // The text goes to stderr, so this also shows that stderr is captured along with stdout.
  auto failed = Render(bg, script(dir, "failed", "echo nope >&2; exit 3\n"), "<p>", 10, 10, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "The browser made no picture (exit status 3): nope");
  // A picture is returned in spite of exit status 1, and its bytes are not checked to be a real
  // PNG.
  auto kept = Render(bg, script(dir, "kept", shot + "printf PNG > \"$out\"; exit 1\n"), "<p>", 10, 10, false);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, "PNG");
  // Exactly the limit is accepted; the next case adds one byte and is refused.
  auto full =
      Render(bg, script(dir, "full", shot + "head -c 8388608 /dev/zero > \"$out\"\n"), "", 1, 1, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxPicture);
  auto over =
      Render(bg, script(dir, "over", shot + "head -c 8388609 /dev/zero > \"$out\"\n"), "", 1, 1, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "The picture is over 8 MB; make the frame smaller.");
  EXPECT_EQ(Render(bg, "", "", 1, 1, false).error().message(), "framerender: no browser");

  // A browser that hangs with a child of its own: the whole group goes at
  // the limit, also when the picture was already written.
  const std::string pids = dir + "/pids";
  // The script writes its picture first, then records its own process id and that of its sleeping
  // child. The 700 ms must leave it time for both, and the sleep is far longer than the test.
  auto hung = renderWithin(
      bg, milliseconds(700),
      script(dir, "hung", shot + "printf PNG > \"$out\"; sleep 600 & echo $$ $! > " + pids + "; wait\n"), "",
      1, 1, false);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "The browser took longer than 700ms to draw the frame.");
  pid_t parent = 0, child = 0;
  ASSERT_EQ(std::sscanf(testing::ReadFile(pids).c_str(), "%d %d", &parent, &child), 2);
  // Polled, because the killed child loses its parent and may take a moment to be reaped
  // elsewhere.
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::ProcessGone(parent) && testing::ProcessGone(child); }));
  // Covers the success, failure and timeout runs above together.
  EXPECT_EQ(framesLeft(), 0);
}

class RealChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on browser_
    // being set.
    if (!testing::HaveChromium()) GTEST_SKIP() << "Debian's chromium is not installed";
    browser_ = testing::ChromiumWrapper(testing::MakeTempDir("chromium"));
  }
  std::string browser_;
};

TEST_F(RealChromium, SizesAndAppearance) {
  const Context bg = Context::Background();
  // The quoting reaches the frame unchanged: the script sees its own text.
  const std::string frame =
      "<style>body{margin:0;background:rgb(255,255,255)}@media (prefers-color-scheme: dark)"
      "{body{background:rgb(0,0,0)}}</style><div id=d style='position:fixed;inset:0 50% 0 0'></div>"
      "<script>var s = '\"&<>'; document.getElementById('d').style.background = s.length == 4 ? "
      "'rgb(0,255,0)' : 'rgb(255,0,0)';</script>";
  // The inset leaves the div on the left half, so x=20 of 400 lies on it and x=380 on the body.
  // The div is green only if the script's four-character string arrived unescaped, and the body
  // colour shows the appearance.
  for (bool dark : {false, true}) {
    Result<std::string> png = Render(bg, browser_, frame, 400, 300, dark);
    ASSERT_TRUE(png) << png.error().message();
    auto size = ReadPngSize(*png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 400u);
    EXPECT_EQ(size->height, 300u);
    EXPECT_EQ(testing::PngPixel(*png, 20, 20), 0x00ff00ffu);
    EXPECT_EQ(testing::PngPixel(*png, 380, 20), dark ? 0x000000ffu : 0xffffffffu) << "dark " << dark;
  }
  // Sides outside the range are clamped, not refused: 0 gives a picture 1 pixel wide, and 5000
  // below gives 4000.
  Result<std::string> thin = Render(bg, browser_, "<p>x", 0, 300, false);
  ASSERT_TRUE(thin) << thin.error().message();
  EXPECT_EQ(ReadPngSize(*thin)->width, 1u);
  Result<std::string> wide = Render(bg, browser_, "<p>x", 5000, 20, false);
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(ReadPngSize(*wide)->width, 4000u);
  EXPECT_EQ(framesLeft(), 0);
}

TEST_F(RealChromium, AFrameReachesNothingOnLoopback) {
  // Atomic because requests are handled on another thread while this one is blocked in Render.
  std::atomic<int> hits{0};
  net::Router r;
  r.HandlePrefix("GET", "/", [&](const net::ServerRequest&) {
    hits++;
    return net::ServerResponse{.status = 200, .body = "x"};
  });
  // Port 0 lets the system pick a free port, which is read back for the frame's addresses.
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(server);
  const std::string at = "http://127.0.0.1:" + std::to_string((*server)->Port());
  // Six ways out are tried, each with its own path: a meta refresh, an image, a stylesheet, a
  // fetch, an image made by script and a navigation.
  const std::string frame = "<meta http-equiv=refresh content=\"0;url=" + at + "/meta\"><img src=\"" + at +
                            "/img\"><link rel=stylesheet href=\"" + at + "/css\"><script>fetch('" + at +
                            "/fetch').catch(()=>{}); new Image().src='" + at + "/js'; location.href='" + at +
                            "/nav';</script>";
  Result<std::string> png = Render(Context::Background(), browser_, frame, 100, 100, false);
  // The picture must exist for the count to mean anything, since a browser that never started
  // would also leave it at zero.
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(hits.load(), 0);
  (*server)->Shutdown(seconds(1));
}

}  // namespace
}  // namespace varnel::desktop::framerender
