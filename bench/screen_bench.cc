// Remote desktop end to end: the fake screen helper's 30-a-second test
// pattern (real ffmpeg, libx264) through the screen server, the runner's
// live tunnel and the fake hub's relay to 1 and to 4 acknowledging `ws`
// viewers. Reports the pictures a second the viewers got beside what the
// helper put out in the same run, the helper-to-viewer delay, and the
// core's added memory per viewer and how it moves while they watch.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/workers.h"
#include "internal/runner/runner.h"
#include "internal/screen/mac.h"
#include "internal/screen/server.h"
#include "testing/fakehub/fakehub.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel {
namespace {

// Measures streaming by running hub, runner and screen server inside this process and the viewers
// as node child processes. A wrapper around the helper's stream records when each picture passed
// and a key made of its size and last bytes; the viewers print the same key with their own time.
// After the timed window, scenario() joins the two records by key to get rates and delays, while
// resident memory is sampled during the window. The shared Stamps object must outlive the streams
// that write to it, and recording is switched on only for the window.
constexpr auto kRun = std::chrono::seconds(20);
constexpr auto kWarm = std::chrono::seconds(3);

// Wall-clock time rather than a steady clock, because the value is compared with times printed by
// another process.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Hex of the last 8 bytes, or of the whole string when it is shorter. The casts keep bytes above
// 0x7f from becoming negative indexes where char is signed: 0xA7 gives d[10] and d[7], "a7".
std::string tailHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (size_t i = s.size() >= 8 ? s.size() - 8 : 0; i < s.size(); ++i) {
    h += d[static_cast<unsigned char>(s[i]) >> 4];
    h += d[static_cast<unsigned char>(s[i]) & 15];
  }
  return h;
}

// The 6 skips "VmRSS:"; atol then passes over the blanks and stops at the unit. Returns 0 when the
// field cannot be read.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("VmRSS:")) return std::atol(l.c_str() + 6);
  return 0;
}

// When each picture left the helper, as the core read it.
struct Stamps {
  std::mutex mu;
  // A multimap, since equal pictures, from one stream or from several, share a key and each needs
  // its own time.
  std::multimap<std::string, double> at;
  std::atomic<long> count{0};
  std::atomic<bool> counting{false};
  // Called from the pump thread of each stream, so the map is locked while the flag and the count
  // are atomics. Pictures outside the window leave no trace here.
  void add(const screen::Picture& p) {
    if (!counting) return;
    ++count;
    std::lock_guard lock(mu);
    at.emplace(std::to_string(p.Data.size()) + " " + tailHex(p.Data), nowMs());
  }
  // The latest helper time of `key` not after `seen`.
  std::optional<double> sent(const std::string& key, double seen) {
    std::lock_guard lock(mu);
    std::optional<double> best;
    // With stamps at 100 and 400 for one key, a picture seen at 390 matches 100 and one seen at
    // 410 matches 400. If every stamp is later than `seen`, the result is empty.
    auto [b, e] = at.equal_range(key);
    for (auto it = b; it != e; ++it)
      if (it->second <= seen && (!best || it->second > *best)) best = it->second;
    return best;
  }
};

// The helper's stream with each picture stamped on its way to the server.
class Counted final : public screen::Stream {
 public:
  // Starts the pump that moves pictures from the inner queue to out_. The stamp is taken before
  // the push, because the push moves the picture away. out_ is closed when the pump ends, and also
  // when it could not start, as no one else would feed it.
  Counted(std::unique_ptr<screen::Stream> in, Stamps& s) : in_(std::move(in)), out_(8) {
    Status started = pump_.Start([this, &s] {
      for (;;) {
        auto p = in_->Pictures().Pop(Context::Background());
        if (!p) break;
        s.add(*p);
        if (!out_.Push(Context::Background(), std::move(*p))) break;
      }
      out_.Close();
    });
    if (!started) out_.Close();
  }
  // Both queues' ends are closed before the join, so that the pump can leave its loop whether it
  // is in Pop or in Push.
  ~Counted() override {
    in_->Close();
    out_.Close();
    pump_.JoinAll();
  }
  void Close() override { in_->Close(); }
  Status Err() override { return in_->Err(); }
  Status Input(const screen::Input& in) override { return in_->Input(in); }
  void Key() override { in_->Key(); }
  // Hands out the stamped queue. Reading the inner stream's queue directly would take pictures
  // away from the pump before they are counted.
  screen::PictureQueue& Pictures() override { return out_; }

 private:
  std::unique_ptr<screen::Stream> in_;
  screen::PictureQueue out_;
  Workers pump_;  // last: joined before what the pump uses goes
};

// Passes the capability questions on to the Mac source and wraps each stream it starts, so that
// all of them report to the same Stamps.
class CountedSource final : public screen::Source {
 public:
  CountedSource(std::shared_ptr<screen::Mac> mac, Stamps& s) : mac_(std::move(mac)), s_(s) {}
  bool CanInput() override { return mac_->CanInput(); }
  std::vector<std::string> Codecs() override { return mac_->Codecs(); }
  Result<std::unique_ptr<screen::Stream>> Start(const Context& ctx, const screen::Want& want) override {
    auto st = TRY(mac_->Start(ctx, want));
    return std::unique_ptr<screen::Stream>(std::make_unique<Counted>(std::move(st), s_));
  }

 private:
  std::shared_ptr<screen::Mac> mac_;
  Stamps& s_;
};

struct AlwaysOn final : screen::Switch {
  bool On() override { return true; }
};
struct Quiet final : screen::Indicator {
  Status Show(const std::vector<screen::Viewer>&) override { return OkStatus(); }
};

class RunnerScreen final : public runner::RemoteScreen {
 public:
  explicit RunnerScreen(std::shared_ptr<screen::Server> s) : s_(std::move(s)) {}
  bool On() override { return s_->On(); }
  link::DesktopStatus Status() override { return s_->Status(); }
  // The return type is written varnel::Status because plain Status names the method above inside
  // this class. An empty ask is decoded as "{}", and one that does not decode fails before the
  // socket is wrapped. The wrapper lives on this stack frame, just for the length of the call.
  varnel::Status Serve(const Context& ctx, const std::string& id, const RawJson& ask,
                       net::WebSocket& ws) override {
    auto a = DecodeJson<link::ScreenAsk>(ask.text.empty() ? "{}" : ask.text);
    if (!a) return Fail(a.error());
    screen::WebSocketConn conn(ws);
    return s_->Serve(ctx, id, *a, conn);
  }

 private:
  std::shared_ptr<screen::Server> s_;
};

// Ends the whole benchmark when the viewer cannot start, so the caller need not check. NODE_PATH
// lets the script find its modules outside its own folder.
std::unique_ptr<testing::LineChild> startViewer(const std::string& url, const std::string& js) {
  ProcessOptions o;
  o.argv = {"node", js, url};
  o.env = EnvWith(Environ(), {"NODE_PATH=" + testing::NodeModules()});
  auto v = std::make_unique<testing::LineChild>();
  if (std::string err = v->Start(std::move(o)); !err.empty()) {
    std::fprintf(stderr, "viewer: %s\n", err.c_str());
    std::exit(1);
  }
  return v;
}

// Takes a copy because it sorts. The index is q times the size, rounded down and held to the last
// element: of 4 values, 0.5 picks index 2, the upper of the middle two; of 10, 0.99 picks index 9.
// No values give 0.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void scenario(int viewers, const std::string& root, const std::string& js) {
  // Declared first and so destroyed last: the streams' pumps hold a reference to it.
  Stamps stamps;
  auto mac = screen::Mac::New(screen::MacOptions{.Dir = root + "/screen/screen-" + std::to_string(viewers),
                                                 .XcodeSelect = root + "/xcode-select",
                                                 .Xcrun = root + "/xcrun"});
  auto server = std::make_shared<screen::Server>(
      screen::ServerOptions{.Source = std::make_shared<CountedSource>(mac, stamps),
                            .Switch = std::make_shared<AlwaysOn>(),
                            .Indicator = std::make_shared<Quiet>(),
                            .Platform = "darwin",
                            .Access = [mac] { return mac->Access(); }});

  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  runner::Options o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Name = "Bench Mac";
  o.Log = Logger::Memory();
  o.Screen = std::make_shared<RunnerScreen>(server);
  o.Commands = [](runner::Host&, const Context&, const runner::Frame&) {};
  std::unique_ptr<runner::Runner> r = runner::Runner::New(std::move(o));
  ScopedContext ctx(WithCancel(Context::Background()));
  // Run works on its own thread with references to r and ctx, so the thread has to be joined
  // before either goes out of scope.
  std::thread run([&] { (void)r->Run(ctx); });
  if (!hub->WaitFrame("caught_up")) {
    std::fprintf(stderr, "the runner did not connect\n");
    std::exit(1);
  }
  // The baseline is read once the runner is connected but before a viewer is asked for, so the
  // later difference leaves out the hub's and runner's own start. The node processes are not part
  // of it.
  const long rss0 = rssKiB();
  std::vector<std::unique_ptr<testing::LineChild>> vs;
  for (int i = 0; i < viewers; ++i) {
    const std::string tk = "tk" + std::to_string(i);
    (void)hub->SendFrame("request", "viewer-" + std::to_string(i),
                         R"({"kind":"screen","screen":{"ticket":")" + tk + R"(","mode":"view","who":"Ann"}})",
                         "s" + std::to_string(i));
    vs.push_back(startViewer(hub->ViewerURL(tk), js));
  }
  std::this_thread::sleep_for(kWarm);  // the helpers start and the first key pictures arrive
  // Lines already printed during the warm-up, skipped later. There is room for 8 viewers.
  size_t from[8] = {};
  for (int i = 0; i < viewers; ++i) {
    from[i] = vs[i]->lines().size();
  }
  stamps.counting = true;
  const double t0 = nowMs();
  long rssPeak = 0, rssEarly = 0, rssLate = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kRun;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    rssLate = rssKiB();
    rssPeak = std::max(rssPeak, rssLate);
    // Taken once, at the first sample 2 s or more into the 20 s window; zero means not taken yet.
    if (!rssEarly && std::chrono::steady_clock::now() - start >= kRun / 10) rssEarly = rssLate;
  }
  stamps.counting = false;
  const double t1 = nowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last pictures in flight

  long got = 0;
  std::vector<double> delays;
  for (int i = 0; i < viewers; ++i) {
    const std::vector<std::string> lines = vs[i]->lines();
    for (size_t k = from[i]; k < lines.size(); ++k) {
      std::istringstream in(lines[k]);
      std::string p, bytes, hex;
      double at = 0;
      in >> p >> at >> bytes >> hex;
      // The 500 ms allowance equals the wait above. A line whose time does not parse leaves `at`
      // below t0 and is dropped too.
      if (p != "P" || at < t0 || at > t1 + 500) continue;
      auto sent = stamps.sent(bytes + " " + hex, at);
      // Counting starts just before t0 is read, and a pump may stamp just after t1, so the
      // helper's time needs its own check against the window.
      if (!sent || *sent < t0 || *sent > t1) continue;
      ++got;
      delays.push_back(at - *sent);
    }
  }
  const double secs = (t1 - t0) / 1000;
  // The count sums over all streams, hence the division by viewers, which takes one stream for
  // each.
  const double helperRate = static_cast<double>(stamps.count.load()) / secs / viewers;
  const double viewerRate = static_cast<double>(got) / secs / viewers;
  std::printf(
      "%d viewer%s: helper %.1f pictures/s per stream, viewers %.1f pictures/s each (%.3fx); "
      "delay p50 %.1f ms, p99 %.1f ms; core RSS +%ld KiB per viewer (%+ld KiB from 2 s in to the end)\n",
      viewers, viewers == 1 ? "" : "s", helperRate, viewerRate, viewerRate / helperRate, pct(delays, 0.5),
      pct(delays, 0.99), (rssPeak - rss0) / viewers, rssLate - rssEarly);
  std::fflush(stdout);
  vs.clear();
  // Cancel comes before the join; joining first would wait for a Run that has not been told to
  // stop.
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace varnel

int main() {
  using namespace varnel;
  if (!testing::HaveNodeModule("ws")) {
    std::fprintf(stderr, "Node's ws is not installed (build/<preset>/npm)\n");
    return 1;
  }
  const std::string root = testing::MakeTempDir("screen-bench");
  auto script = [](const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  };
  script(root + "/xcode-select", "echo /Library/Developer/CommandLineTools\n");
  // Reads its input to the end so that a writer does not meet a closed pipe, then copies the fake
  // helper to the argument after -o: for "a -o b", prev is "-o" when b comes up, so out is b. The
  // helper's path is unquoted in the script and must hold no spaces.
  script(root + "/xcrun",
         "cat > /dev/null\nout=; prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
         "cp " VARNEL_FAKE_SCREEN_HELPER " \"$out\"\n");
  ::unsetenv("FAKE_SCREEN_MODE");
  const std::string js = testing::SourceDir() + "/bench/screen_viewer_bench.js";
  for (int n : {1, 4}) scenario(n, root, js);
  return 0;
}
