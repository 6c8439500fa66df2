// The Riradur path: one server per picture with a home of its own and the
// CDN proxy as its only way out, driven by a small DevTools client over
// one websocket.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "desktop/internal/framerender/cdn_proxy.h"
#include "desktop/internal/framerender/cdp.h"
#include "desktop/internal/framerender/framerender.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::desktop::framerender {
namespace fs = std::filesystem;
namespace {

constexpr Duration kReadyEvery = milliseconds(50);
constexpr Duration kReadyLimit = seconds(15);
constexpr Duration kSettle = milliseconds(1500);
// The longest waits add up to 15 s for the ready file, 20 s for the load event and 1.5 s to
// settle, 36.5 s in all, which fits inside the 45 s of kLimit.
constexpr Duration kLoadWait = seconds(20);
constexpr size_t kKeptError = 300;
const char* const kFontDirs[] = {"/usr/share/fonts"};

// Host and path may be absent from the JSON and then get defaults in awaitReady. A port of 0 means
// the server is not ready yet.
struct readyFile {
  std::string host;
  int64_t port = 0;
  std::string websocket_path;
};
VARNEL_RECORD(readyFile, FIELD(host), FIELD(port), FIELD(websocket_path));

// This record and the two after it each keep the one field the next step needs: the target to
// attach to, the session that tags later calls, and the picture as base64 text.
struct targetCreated {
  std::string targetId;
};
VARNEL_RECORD(targetCreated, FIELD(targetId));
struct attached {
  std::string sessionId;
};
VARNEL_RECORD(attached, FIELD(sessionId));
struct shotData {
  std::string data;
};
VARNEL_RECORD(shotData, FIELD(data));

bool isDir(const char* p) {
  struct stat st;
  return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Port 0 leaves the choice of port to the server, which is why the ready file is needed to learn
// it. Font folders that do not exist are left out.
std::vector<std::string> riradurArgs(const std::string& ready, const std::string& proxy) {
  std::vector<std::string> a{"--proxy",   "http://" + proxy, "--v8-flags", "--max-old-space-size=256",
                             "serve",     "--port",          "0",          "--host",
                             "127.0.0.1", "--ready-file",    ready,        "--max-connections",
                             "1",         "--quiet"};
  for (const char* d : kFontDirs) {
    if (isDir(d)) a.insert(a.end(), {"--font-dir", d});
  }
  return a;
}

Result<std::string> awaitReady(const Context& ctx, const std::string& ready, const Latch& exited) {
  // Built on the background context and not on ctx, so the start-up limit can be told from the
  // caller's own deadline or cancel.
  ScopedContext limit(WithTimeout(Context::Background(), kReadyLimit));
  for (;;) {
    // The file may be seen empty or half written. Both fail to decode, and the loop simply tries
    // again.
    if (Result<std::string> text = ReadFile(ready, 1 << 16); text && !text->empty()) {
      if (Result<readyFile> r = DecodeJson<readyFile>(*text); r && r->port > 0) {
        return fmt::format("ws://{}:{}{}", r->host.empty() ? "127.0.0.1" : r->host, r->port,
                           r->websocket_path.empty() ? "/devtools/browser" : r->websocket_path);
      }
    }
    {
      // Waiting on the latch for 50 ms serves as the pause between reads, yet ends at once when
      // the server exits.
      ScopedContext tick(WithTimeout(ctx, kReadyEvery));
      (void)exited.Wait(tick);
    }
    // Checked ahead of the latch, because ending ctx can also stop the server and would otherwise
    // be reported as the server's own exit.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (exited.Closed()) return Failf("(it stopped)");
    if (limit.ctx().Done()) return Failf("(no answer in {})", FormatDuration(kReadyLimit));
  }
}

// Draws one page over a fresh DevTools connection. Size and appearance are set before the
// navigation, so the page is laid out and its media queries are answered correctly from the start.
// Page.enable must come before it as well, or the load event would not be sent.
Result<std::string> cdpShot(const Context& ctx, const std::string& ws, const std::string& page, int width,
                            int height, Duration settle, bool dark) {
  std::unique_ptr<Cdp> c = TRY(Cdp::Dial(ctx, ws));
  ScopeGuard closed([&] { c->Close(); });
  targetCreated t;
  TRY(c->call(ctx, "", "Target.createTarget", boost::json::object{{"url", "about:blank"}}, &t));
  attached a;
  // With flatten, the session shares the one websocket, and its messages are told apart by the
  // session id.
  TRY(c->call(ctx, "", "Target.attachToTarget",
              boost::json::object{{"targetId", t.targetId}, {"flatten", true}}, &a));
  const std::string& s = a.sessionId;
  TRY(c->call(ctx, s, "Page.enable", std::nullopt, nullptr));
  TRY(c->call(
      ctx, s, "Emulation.setDeviceMetricsOverride",
      boost::json::object{{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}},
      nullptr));
  (void)c->call(ctx, s, "Emulation.setEmulatedMedia",
                boost::json::object{
                    {"features", boost::json::array{boost::json::object{
                                     {"name", "prefers-color-scheme"}, {"value", dark ? "dark" : "light"}}}}},
                nullptr);
  TRY(c->call(ctx, s, "Page.navigate", boost::json::object{{"url", page}}, nullptr));
  (void)c->awaitEvent(ctx, s, "Page.loadEventFired", kLoadWait);
  {
    // Nothing closes this latch, so the wait lasts the full settle time unless ctx ends first. The
    // check after it tells the two apart.
    ScopedContext wait(WithTimeout(ctx, settle));
    Latch never;
    (void)never.Wait(wait);
    if (ctx.Done()) return Fail(ctx.Err().error());
  }
  shotData shot;
  // The clip starts at the page's origin with scale 1, so one CSS pixel becomes one picture pixel
  // and the size is exactly width by height.
  TRY(c->call(
      ctx, s, "Page.captureScreenshot",
      boost::json::object{
          {"format", "png"},
          {"clip",
           boost::json::object{{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}},
      &shot));
  Result<std::string> png = Base64Decode(shot.data);
  if (!png || png->empty()) return Failf("The renderer made no picture.");
  return std::move(*png);
}

Result<std::string> RenderRiradur(const Context& ctx, const std::string& bin, std::string_view html,
                                  int width, int height, bool dark) {
  // Taken before anything else, so starting the server and drawing share the one limit.
  ScopedContext limited(WithTimeout(ctx, kLimit));
  Result<std::string> made = MakePrivateTempDir("varnel-riradur-");
  if (!made) return Fail(Wrap(made.error(), "framerender: temp folder"));
  const std::string folder = *made;
  // Declared ahead of the proxy and the process, so it runs after both are gone and nothing is
  // still writing into the folder.
  ScopeGuard gone([&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  });
  Result<std::unique_ptr<CdnProxy>> proxy = CdnProxy::Start();
  if (!proxy) return Fail(Wrap(proxy.error(), "framerender: proxy"));
  const std::string ready = folder + "/ready.json";

  ProcessOptions o;
  o.argv = {bin};
  for (std::string& a : riradurArgs(ready, (*proxy)->Addr())) o.argv.push_back(std::move(a));
  o.dir = folder;
  // Home and temporary files land in the private folder and are deleted along with it.
  o.env = std::vector<std::string>{"HOME=" + folder, "TMPDIR=" + folder, "PATH=/usr/bin:/bin",
                                   "RIRADUR_SCRIPT_DEADLINE_MS=15000"};
  o.group = ProcessGroup::kNewGroup;
  o.cancel_grace = Duration::zero();
  o.error_tail = 64 << 10;
  Result<std::unique_ptr<Process>> started = Process::Start(limited, o);
  if (!started) return Fail(Wrap(started.error(), "The renderer did not start"));
  std::shared_ptr<Process> p(std::move(*started));
  auto exited = std::make_shared<Latch>();
  std::jthread waiter;
  // The process is already running here while the guard that ends it does not exist yet, so if no
  // thread can be made it has to be killed and reaped by hand.
  try {
    waiter = std::jthread([p, exited] {
      (void)p->WaitNoReap(Context::Background());
      exited->Close();
    });
  } catch (const std::system_error& e) {
    p->KillGroup();
    (void)p->Wait();
    return Failf("The renderer did not start: {}", e.what());
  }
  // The order matters. Cancelling ends the process and so releases the waiter; the latch shows
  // that the waiter is done with it; the group is killed while its id is still reserved; only then
  // is the process reaped.
  ScopeGuard ended([&] {
    limited.Cancel();
    (void)exited->Wait(Context::Background());
    p->KillGroup();
    (void)p->Wait();
  });

  Result<std::string> ws = awaitReady(limited, ready, *exited);
  if (!ws) {
    std::string tail(TrimSpace(p->ErrorTail()));
    if (tail.size() > kKeptError) tail = tail.substr(tail.size() - kKeptError);
    return Failf("The renderer did not start: {} {}", ws.error().message(), tail);
  }
  std::string page = PolicyHeader();
  page.append(html);
  // A base64 data address carries the page without a file and without any escaping, whatever bytes
  // the frame holds.
  Result<std::string> png = cdpShot(limited, *ws, "data:text/html;charset=utf-8;base64," + Base64Encode(page),
                                    Clamp(width), Clamp(height), kSettle, dark);
  if (!png) {
    // The timeout can show up in two ways, as the context's own error or as a message from a call
    // that ran into the deadline. Both become the sentence people see, and other errors pass
    // unchanged.
    const Status end = limited.ctx().Err();
    if ((!end && Is(end.error(), kErrDeadlineExceeded)) ||
        png.error().message().find("deadline") != std::string::npos)
      return Fail(Error(TookTooLong("renderer", kLimit)));
    return Fail(png.error());
  }
  if (png->size() > kMaxPicture) return Fail(Error(kTooBig));
  return std::move(*png);
}

}  // namespace varnel::desktop::framerender
