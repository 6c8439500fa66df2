// The Chrome-family path: the browser run once per picture with its
// screenshot flag, on a page that holds the frame in a sandboxed iframe,
// with every host name but the CDN hosts resolving to nothing.
#include "desktop/internal/framerender/framerender.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/tools/shots.h"

#ifndef VARNEL_FRAME_CDN_HOSTS
// An override must give three string literals, because they fill a std::array of three: a fourth
// does not compile, and a missing one leaves an empty host that hostList still writes out.
#define VARNEL_FRAME_CDN_HOSTS "cdn.jsdelivr.net", "unpkg.com", "cdnjs.cloudflare.com"
#endif

namespace varnel::desktop::framerender {
namespace fs = std::filesystem;
namespace {

constexpr char kNoBrowser[] = "framerender: no browser";
constexpr char kStyle[] =
    "html,body{margin:0;height:100%;overflow:hidden}iframe{display:block;border:0;width:100%;height:100%}";
constexpr Duration kOutputWait = seconds(5);
constexpr size_t kKeptOutput = 300;
constexpr size_t kOutputTail = 64 << 10;

const char* const kBundles[] = {
    "Google Chrome.app/Contents/MacOS/Google Chrome",
    "Chromium.app/Contents/MacOS/Chromium",
    "Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "Brave Browser.app/Contents/MacOS/Brave Browser",
};
// Tried from left to right once no bundle was found, so with both brave-browser and msedge on the
// PATH the former is taken.
const char* const kPathNames[] = {"google-chrome",  "google-chrome-stable", "chromium", "chromium-browser",
                                  "microsoft-edge", "brave-browser",        "chrome",   "msedge"};

// An existing path (links followed) that is not a folder.
bool programAt(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string hostList(std::string_view before) {
  std::string out;
  for (const std::string& h : CdnHosts()) out += fmt::format("{}{}", before, h);
  return out;
}

// The framed document escaped for a double-quoted attribute, in one pass.
std::string attrEscape(std::string_view s) {
  // One pass matters because "&" is itself escaped: replacing it after the others would turn
  // "&lt;" into "&amp;lt;". The apostrophe stays as it is, since the attribute is closed only by a
  // double quote.
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string lastBytes(std::string_view s, size_t n) {
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::array<std::string, 3>& CdnHosts() {
  static const std::array<std::string, 3> hosts{VARNEL_FRAME_CDN_HOSTS};
  return hosts;
}

std::string TookTooLong(std::string_view engine_word, Duration limit) {
  return fmt::format("The {} took longer than {} to draw the frame.", engine_word, FormatDuration(limit));
}

std::string Slug(std::string_view name) { return tools::FrameSlug(name); }

// An unset, empty or missing path and a folder all come back as "", which lets Find treat them
// alike and keep looking.
std::string FromEnv() {
  std::string v = EnvLookup(Environ(), "VARNEL_CHROME").value_or("");
  return programAt(v) ? v : std::string();
}

std::string Find() {
  if (std::string env = FromEnv(); !env.empty()) return env;
  std::vector<std::string> roots{"/Applications/"};
  if (std::string home = EnvLookup(Environ(), "HOME").value_or(""); !home.empty())
    roots.push_back((fs::path(home) / "Applications").string() + "/");
  // The bundle order outranks the folder order: Chrome under the home folder is preferred to
  // Chromium under /Applications.
  for (const char* bundle : kBundles) {
    for (const std::string& root : roots) {
      if (std::string p = root + bundle; programAt(p)) return p;
    }
  }
  for (const char* name : kPathNames) {
    if (auto p = agent::acpregistry::FindProgram(Environ(), name)) return *p;
  }
  return "";
}

std::string Policy() {
  // Index {0} puts the same host list into the script, style and font sources. Images and media
  // get no CDN host, only data: and blob: addresses.
  return fmt::format(
      "default-src 'none'; script-src 'unsafe-inline'{0}; style-src 'unsafe-inline'{0}; img-src data: blob:; "
      "font-src data:{0}; media-src data: blob:; connect-src 'none'; form-action 'none'; frame-src 'none'; "
      "base-uri 'none'",
      hostList(" https://"));
}

// A policy in a meta element binds only what comes after it, so this must stay ahead of the
// frame's own markup. The policy text uses single quotes only and therefore fits the double-quoted
// attribute.
std::string PolicyHeader() {
  return "<!doctype html><meta http-equiv=\"Content-Security-Policy\" content=\"" + Policy() + "\">";
}

int Clamp(int side) { return std::clamp(side, 1, kMaxSide); }

// The policy is joined to the frame before escaping, so it becomes part of the inner document and
// not of the outer page. The style stretches the iframe over the whole window, which makes the
// window size the frame's size.
std::string OuterPage(std::string_view html) {
  std::string framed = PolicyHeader();
  framed.append(html);
  return fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><style>{}</style><iframe sandbox=\"allow-scripts\" "
      "srcdoc=\"{}\"></iframe>",
      kStyle, attrEscape(framed));
}

// Profile, page and picture all sit under the given folder, so deleting it clears every trace of a
// run. A profile of its own also keeps the run apart from a browser the user already has open.
std::vector<std::string> ChromeArgs(const std::string& folder, int width, int height, bool dark) {
  std::vector<std::string> a{
      "--headless=new",
      "--disable-gpu",
      "--hide-scrollbars",
      "--mute-audio",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--user-data-dir=" + folder + "/profile",
      "--host-resolver-rules=MAP * ~NOTFOUND" + hostList(", EXCLUDE "),
      fmt::format("--window-size={},{}", Clamp(width), Clamp(height)),
      "--virtual-time-budget=3000",
      "--screenshot=" + folder + "/shot.png",
  };
  if (dark) {
    a.push_back("--force-dark-mode");
    a.push_back("--blink-settings=preferredColorScheme=0");
  } else {
    a.push_back("--blink-settings=preferredColorScheme=1");
  }
  std::string page = folder + "/page.html";
  a.push_back("file://" + (page.starts_with("/") ? page : "/" + page));
  return a;
}

Result<std::string> Render(const Context& ctx, const std::string& browser, std::string_view html, int width,
                           int height, bool dark) {
  return renderWithin(ctx, kLimit, browser, html, width, height, dark);
}

// The picture decides success, not the exit status: a browser that exits with 1 after writing one
// still counts. The time limit comes before both.
Result<std::string> renderWithin(const Context& ctx, Duration limit, const std::string& browser,
                                 std::string_view html, int width, int height, bool dark) {
  if (browser.empty()) return Fail(Error(kNoBrowser));
  Result<std::string> made = MakePrivateTempDir("varnel-frame-");
  if (!made) return Fail(Wrap(made.error(), "framerender: temp folder"));
  const std::string folder = *made;
  // Runs on every return below. The error_code form is used because the throwing one could throw
  // out of a destructor.
  ScopeGuard gone([&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  });
  if (Status st = WriteFileAtomic(folder + "/page.html", OuterPage(html), WriteOptions{.mode = 0600}); !st)
    return Fail(Wrap(st.error(), "framerender: write page"));

  ProcessOptions o;
  o.argv = {browser};
  for (std::string& a : ChromeArgs(folder, width, height, dark)) o.argv.push_back(std::move(a));
  o.group = ProcessGroup::kNewGroup;
  o.pipe_stdout = true;
  // Either stream may hold the browser's explanation, so both end up in the one text quoted on
  // failure.
  o.stderr_to_stdout = true;
  o.cancel_grace = Duration::zero();
  o.wait_delay = kOutputWait;
  ScopedContext limited(WithTimeout(ctx, limit));
  Result<std::unique_ptr<Process>> started = Process::Start(limited, o);
  std::string output;
  std::optional<ExitStatus> status;
  if (started) {
    Process& p = **started;
    Communicate(p, "", kOutputWait, [&](std::string_view piece) {
      output.append(piece);
      // Cutting to the last 64 KiB only once 128 KiB is passed saves moving the buffer for each
      // new piece, and memory stays bounded however much the browser prints.
      if (output.size() > 2 * kOutputTail) output.erase(0, output.size() - kOutputTail);
    });
    // Whatever the browser left running in its group goes with it, also
    // after a clean exit: the group is still reserved until it is reaped.
    (void)p.WaitNoReap(limited);
    p.KillGroup();
    if (Result<ExitStatus> ended = p.Wait(); ended) status = *ended;
  }
  // Checked before the file is read, so a picture written by a browser that then hung is not
  // returned.
  if (limited.ctx().Done()) return Fail(Error(TookTooLong("browser", limit)));
  // One byte more than the limit is enough to tell a full picture from an oversized one: 8388608
  // bytes pass, 8388609 are refused below.
  Result<std::string> shot = ReadFile(folder + "/shot.png", kMaxPicture + 1);
  if (!shot || shot->empty()) {
    // Trimming comes first, so the 300 bytes kept are not spent on trailing blank lines.
    std::string kept = lastBytes(TrimSpace(output), kKeptOutput);
    if (!started) return Failf("The browser made no picture ({}): {}", started.error().message(), kept);
    if (status && !status->Ok()) return Failf("The browser made no picture ({}): {}", status->String(), kept);
    return Failf("The browser made no picture: {}", kept);
  }
  if (shot->size() > kMaxPicture) return Fail(Error(kTooBig));
  return std::move(*shot);
}

Result<std::string> Hub::Render(const Context& ctx, std::string_view html, int width, int height,
                                bool dark) const {
  if (Engine == "riradur") return RenderRiradur(ctx, Bin, html, width, height, dark);
  // The qualified name is needed: a plain Render here would find the member itself. An empty Bin,
  // as Find returns when it has no result, fails there with kNoBrowser.
  return framerender::Render(ctx, Bin, html, width, height, dark);
}

}  // namespace varnel::desktop::framerender
