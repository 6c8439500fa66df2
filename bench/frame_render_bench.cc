// Render of a 1280x800 frame beside the same chromium command run directly
// in the same run: the core's own cost around the browser (the page, the
// folder, the group, reading the picture) is the ratio's distance from 1.
// The target is at most 1.1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "desktop/internal/framerender/framerender.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

using namespace varnel;
namespace fr = varnel::desktop::framerender;

namespace {

constexpr int kRounds = 7;
const char kFrame[] =
    "<style>body{font:16px sans-serif;margin:0;background:#f4f5f8}.c{margin:24px;padding:24px;background:#fff;"
    "border-radius:12px;box-shadow:0 2px 8px #0002}</style><div class=c><h1>Settings</h1><p>A design frame "
    "with a few blocks of text.</p></div><div class=c><button>Save</button></div>";

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The chromium command Render runs, by hand: the same page and arguments.
bool direct(const std::string& browser) {
  auto dir = MakePrivateTempDir("bench-direct-");
  if (!dir) return false;
  (void)WriteFileAtomic(*dir + "/page.html", fr::OuterPage(kFrame), WriteOptions{.mode = 0600});
  ProcessOptions o;
  o.argv = {browser};
  for (auto& a : fr::ChromeArgs(*dir, 1280, 800, false)) o.argv.push_back(a);
  auto run = Run(Context::Background(), o);
  struct stat st;
  const bool ok = run && ::stat((*dir + "/shot.png").c_str(), &st) == 0 && st.st_size > 0;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string browser = argc > 1 ? argv[1] : fr::Find();
  if (browser.empty()) {
    std::fprintf(stderr, "no browser: pass one, or set VARNEL_CHROME\n");
    return 2;
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRounds + 1; i++) {
    auto t0 = std::chrono::steady_clock::now();
    Result<std::string> png = fr::Render(Context::Background(), browser, kFrame, 1280, 800, false);
    auto t1 = std::chrono::steady_clock::now();
    bool ok = direct(browser);
    auto t2 = std::chrono::steady_clock::now();
    if (!png || !ok) {
      std::fprintf(stderr, "a picture failed: %s\n", png ? "direct" : png.error().message().c_str());
      return 1;
    }
    if (i == 0) continue;  // the first pair warms the disk cache
    ours.push_back(secs(t1 - t0));
    theirs.push_back(secs(t2 - t1));
  }
  const double a = median(ours), b = median(theirs);
  std::printf(
      "Render 1280x800: %.3f s (median of %d)\nchromium directly: %.3f s\nratio: %.3f (target <= 1.1)\n", a,
      kRounds, b, a / b);
  return 0;
}
