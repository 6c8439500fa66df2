// The tab live view: pictures a second to a viewer that acknowledges each
// at once, on a tab that draws a new frame every animation frame, through
// the hub's tunnel (the fake hub on loopback), beside Chromium's own
// Page.startScreencast of the same tab at JPEG quality 60, acknowledged as
// it comes, and the view's capture command sent back to back straight to
// Chromium (the ceiling of a view that waits for each acknowledgement), in
// the same run. Also the CPU this process spends per picture
// (the view, the tunnel's two ends and the viewer together) and its memory
// over the run, which should stay flat.
//
//   live_bench              (needs Debian's chromium)
//   VARNEL_BENCH_SECONDS=600 live_bench    for the ten-minute memory run
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_root.h"
#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/browser/live.h"
#include "desktop/internal/browser/page.h"
#include "desktop/internal/browser/pages_test.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "internal/cdp/client.h"
#include "internal/net/websocket.h"
#include "internal/ports/live.h"
#include "testing/chromium.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::desktop::browser {
namespace {

using Steady = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int seconds_() {
  const char* s = std::getenv("VARNEL_BENCH_SECONDS");
  return s && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

struct Session {
  std::string sessionId;
};
VARNEL_RECORD(Session, FIELD(sessionId));
struct TargetList {
  struct Info {
    std::string targetId;
    std::string type;
    std::string url;
  };
  std::vector<Info> targetInfos;
};
VARNEL_RECORD(TargetList::Info, FIELD(targetId), FIELD(type), FIELD(url));
VARNEL_RECORD(TargetList, FIELD(targetInfos));
struct FrameEvent {
  int64_t sessionId = 0;
};
VARNEL_RECORD(FrameEvent, FIELD(sessionId));

// Ours: a viewer through the tunnel, acknowledging every picture.
void viewThroughTunnel(Browser& b, const Tab& t, int run_for) {
  auto hub = varnel::testing::FakeHub::Start();
  ScopedContext run(WithCancel(Context::Background()));
  ports::TunnelOptions o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.LiveCtx = [&]() -> std::optional<Context> { return run.ctx(); };
  o.Kinds = [] { return std::vector<std::string>{"browser"}; };
  o.LiveView = [&b](const Context& ctx, const std::string& thread, const std::string&,
                    const std::string& target, net::WebSocket& ws) {
    std::unique_ptr<Conn> conn = WebSocketConn(ws);
    return Stream(b, ctx, thread, target, *conn);
  };
  ports::Tunnels tunnels(std::move(o));
  link::Request r{.kind = "live"};
  r.live = RawJson{EncodeJson(ports::Live{.ticket = "bench", .kind = "browser", .target = t.id})};
  if (!tunnels.LiveRequest("th", r).error.empty()) {
    std::printf("the live request was refused\n");
    return;
  }
  auto ws = net::DialWebSocket(Context::Background(), hub->ViewerURL("bench"));
  if (!ws) {
    std::printf("the viewer did not connect: %s\n", ws.error().message().c_str());
    return;
  }
  const auto start = Steady::now();
  const double cpu0 = cpuSeconds();
  const long rss0 = rssKiB();
  long rss_high = rss0;
  int pictures = 0;
  size_t bytes = 0;
  int next_mark = 1;
  ScopedContext limit(WithTimeout(Context::Background(), seconds(run_for)));
  for (;;) {
    auto m = (*ws)->Read(limit);
    if (!m) break;
    if (m->type != net::MessageType::kBinary) continue;
    ++pictures;
    bytes += m->data.size();
    if (!(*ws)->WriteText(limit, R"({"type":"ack"})")) break;
    const double at = std::chrono::duration<double>(Steady::now() - start).count();
    rss_high = std::max(rss_high, rssKiB());
    if (at >= next_mark * run_for / 10.0) {
      std::printf("  %5.0f s: %d pictures, RSS %ld KiB\n", at, pictures, rssKiB());
      ++next_mark;
    }
  }
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf(
      "live view through the tunnel: %.1f pictures/s (target at least 12), %.0f KiB each, "
      "%.2f ms CPU per picture, RSS %ld KiB at the start, %ld KiB at most\n",
      pictures / secs, pictures ? static_cast<double>(bytes) / pictures / 1024 : 0.0,
      pictures ? cpu * 1000 / pictures : 0.0, rss0, rss_high);
  (*ws)->Abort();
  run.Cancel();
}

// The reference: Chromium's screencast of the same tab, each frame
// acknowledged as it arrives (from a thread of its own: the listener may not
// call the client and wait).
void screencast(const std::string& devtools, const std::string& url, int run_for) {
  Queue<int64_t> acks(1024);
  std::atomic<int> frames{0};
  std::atomic<size_t> bytes{0};
  auto client = cdp::Client::Dial(Context::Background(), devtools, [&](const cdp::Event& e) {
    if (e.method != "Page.screencastFrame") return;
    auto f = DecodeJson<FrameEvent>(e.params.text);
    if (!f) return;
    ++frames;
    bytes += e.params.text.size();
    (void)acks.TryPush(f->sessionId);
  });
  if (!client) {
    std::printf("screencast skipped: %s\n", client.error().message().c_str());
    return;
  }
  Context bg = Context::Background();
  auto list = DecodeJson<TargetList>((*client)->Call(bg, "Target.getTargets")->text);
  std::string target;
  for (const auto& i : list->targetInfos)
    if (i.type == "page" && i.url.find(url) != std::string::npos) target = i.targetId;
  auto att = (*client)->Call(bg, "Target.attachToTarget",
                             RawJson{R"({"flatten":true,"targetId":")" + target + "\"}"});
  const std::string session = DecodeJson<Session>(att->text)->sessionId;
  Workers acker;
  const Status acking = acker.Start([&] {
    for (;;) {
      auto id = acks.Pop(bg);
      if (!id) return;
      (void)(*client)->Call(bg, "Page.screencastFrameAck",
                            RawJson{"{\"sessionId\":" + std::to_string(*id) + "}"}, session);
    }
  });
  if (!acking) {
    std::printf("screencast skipped: %s\n", acking.error().message().c_str());
    return;
  }
  const auto start = Steady::now();
  (void)(*client)->Call(bg, "Page.startScreencast", RawJson{R"({"format":"jpeg","quality":60})"}, session);
  std::this_thread::sleep_for(std::chrono::seconds(run_for));
  const int n = frames.load();
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  (void)(*client)->Call(bg, "Page.stopScreencast", {}, session);
  acks.Close();
  (void)acker.JoinAll();
  std::printf("chromium's own screencast of the same tab: %.1f frames/s (%.0f KiB of base64 each)\n",
              n / secs, n ? static_cast<double>(bytes.load()) / n / 1024 : 0.0);
  // The ceiling of any view that captures only once the last picture was
  // drawn: the view's own capture command, back to back, on the same tab.
  const auto from = Steady::now();
  const auto until = from + std::chrono::seconds(std::min(run_for, 10));
  int shots = 0;
  while (Steady::now() < until) {
    if (!(*client)->Call(bg, "Page.captureScreenshot", RawJson{R"({"format":"jpeg","quality":60})"}, session))
      break;
    ++shots;
  }
  const double took = std::chrono::duration<double>(Steady::now() - from).count();
  std::printf("the same capture straight to chromium, back to back: %.1f a second (%.1f ms each)\n",
              shots / took, shots ? took * 1000 / shots : 0.0);
  (*client)->Close();
}

void run() {
  std::string why;
  auto chrome = varnel::testing::Chromium::Start(&why);
  if (!chrome) {
    std::printf("skipped: %s\n", why.c_str());
    return;
  }
  auto shell = std::make_shared<testchrome::ChromeShell>(chrome->DevToolsURL());
  Browser b(Options{.shell = shell});
  shell->Tell(&b);
  auto pages = ServePages();
  const std::string url = "127.0.0.1:" + std::to_string(pages->Port()) + "/spin";
  Context bg = Context::Background();
  auto t = b.Open(bg, "th", url);
  if (!t) {
    std::printf("the tab did not open: %s\n", t.error().message().c_str());
    return;
  }
  ScopedContext load(WithTimeout(bg, seconds(30)));
  (void)Page(b, "th", t->id).Poll(load, [&](const Context& c) -> Result<bool> {
    Result<std::string> drawing = Page(b, "th", t->id).Evaluate(c, "typeof n === 'number' && n > 10");
    if (!drawing) return Fail(drawing.error());
    return *drawing == "true";
  });
  const int run_for = seconds_();
  viewThroughTunnel(b, *t, run_for);
  screencast(chrome->DevToolsURL(), url, run_for);
  shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop::browser

int main() {
  varnel::bench::TestRoot root;
  varnel::desktop::browser::run();
  return 0;
}
