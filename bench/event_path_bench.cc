// The runner's event path: `emit` on the runner, through the outbox and its
// writer, to a websocket reader on loopback, with frames of 256 B. A small
// hub here welcomes the runner and counts what arrives. The emitter keeps
// the outbox below its limit, so every frame must arrive; the figure is
// frames per second from the first emit to the last frame read. Its
// reference, in the same run and taking turns with it: a plain Beast pair
// (bench/plain_beast.h) streaming the same 256 B frames one way, counted
// until the server read the last. Then the memory while 10,000 frames wait
// with no connection, before and after a million more pushes into the full
// outbox.
//
//   event_path_bench [--frames N] [--runs R]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_beast.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "internal/runner/runner.h"

namespace {

using namespace varnel;
using SteadyClock = std::chrono::steady_clock;

// A payload whose frame text is 256 B.
struct Text {
  std::string kind;
  std::string text;
};
VARNEL_RECORD(Text, FIELD(kind), FIELD(text));

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class Hub {
 public:
  Hub() {
    net::Router router;
    router.HandleWebSocket(
        "/api/v1/machines/connect", [this](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) {
          auto hello = ws->Read(Context::Background());
          if (!hello) return;
          if (!ws->WriteText(Context::Background(),
                             R"({"type":"welcome","data":{"user_id":"user-1","machine_id":"m"}})"))
            return;
          for (;;) {
            auto m = ws->Read(Context::Background());
            if (!m) return;
            if (m->data.find("\"type\":\"event\"") != std::string::npos)
              events.fetch_add(1, std::memory_order_relaxed);
          }
        });
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    if (!s) {
      std::fprintf(stderr, "event_path_bench: listen: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    server_ = std::move(*s);
  }
  ~Hub() { server_->Shutdown(std::chrono::seconds(1)); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::atomic<uint64_t> events{0};

 private:
  std::unique_ptr<net::HttpServer> server_;
};

link::Frame encode(const Text& t) {
  Result<link::Frame> f = link::Encode("event", "", "thread-1", "", t);
  if (!f) {
    std::fprintf(stderr, "event_path_bench: %s\n", f.error().message().c_str());
    std::exit(1);
  }
  return std::move(*f);
}

std::unique_ptr<runner::Runner> newRunner(const std::string& url, std::atomic<bool>* up = nullptr) {
  runner::Options o;
  if (up != nullptr) o.OnConnection = [up](bool is_up) { up->store(is_up); };
  o.HubURL = url;
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Log = Logger::Memory();
  return runner::Runner::New(std::move(o));
}

// Frames per second through the runner's event path.
double eventPath(const Text& t, uint64_t frames) {
  Hub hub;
  std::atomic<bool> up{false};
  auto r = newRunner(hub.URL(), &up);
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread run([&] { (void)r->Run(ctx); });
  // Waits for the connection and its caught-up mark to have gone out.
  while (!up.load() || r->outbox().size() > 0) std::this_thread::yield();
  auto start = SteadyClock::now();
  size_t peak = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    while (r->outbox().size() >= runner::Outbox::kLimit - 1) std::this_thread::yield();
    r->emit("event", "thread-1", t);
    if ((i & 1023) == 0) peak = std::max(peak, r->outbox().size());
  }
  while (hub.events.load() < frames) std::this_thread::yield();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::printf("  event path: %.0f frames/s (%llu frames in %.2f s, outbox peak %zu)\n",
              static_cast<double>(frames) / secs, static_cast<unsigned long long>(frames), secs, peak);
  ctx.Cancel();
  run.join();
  return static_cast<double>(frames) / secs;
}

// Messages per second of the same frame text, streamed one way by a plain
// Beast client to a plain Beast server that reads them.
double plainStream(const std::string& frame, uint64_t frames) {
  bench::PlainPair pair(bench::Mode::kSink);
  bench::PlainPair::Client c = pair.Dial();
  c.ws->text(true);
  auto start = SteadyClock::now();
  for (uint64_t i = 0; i < frames; ++i) {
    if (!c.Send(frame)) {
      std::fprintf(stderr, "event_path_bench: the plain stream failed\n");
      std::exit(1);
    }
  }
  while (pair.got.messages.load() < frames) std::this_thread::yield();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  c.Close();
  std::printf("  plain Beast: %.0f msg/s (%llu in %.2f s)\n", static_cast<double>(frames) / secs,
              static_cast<unsigned long long>(frames), secs);
  return static_cast<double>(frames) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = 300000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }

  // The text that makes the frame 256 B on the wire.
  Text t{"text", ""};
  {
    size_t base = link::FrameText(encode(t)).size();
    t.text.assign(256 - base, 'w');
  }
  const std::string frame = link::FrameText(encode(t));
  std::printf("frame: %zu B, %d runs taking turns\n", frame.size(), runs);

  std::vector<double> ours, plain;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(eventPath(t, frames));
    plain.push_back(plainStream(frame, frames));
  }
  double o = median(ours), p = median(plain);
  std::printf("event path: %.0f frames/s, plain Beast one way: %.0f msg/s (medians), ratio %.2f\n", o, p,
              p > 0 ? o / p : 0);

  {
    // No connection: 10,000 frames wait, then a million more arrive, every
    // other one a delta, and the outbox stays at its limit.
    auto r = newRunner("http://127.0.0.1:1");
    Text delta{"text_delta", t.text};
    for (size_t i = 0; i < runner::Outbox::kLimit; ++i) r->emit("event", "thread-1", t);
    long before = rssKiB();
    for (int i = 0; i < 1000000; ++i) r->emit("event", "thread-1", (i & 1) ? delta : t);
    long after = rssKiB();
    std::printf("memory with %zu frames waiting: %ld KiB before, %ld KiB after 1,000,000 more pushes\n",
                r->outbox().size(), before, after);
  }
  return 0;
}
