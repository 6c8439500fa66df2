// Tunnel throughput: bytes from a local TCP connection through the stream
// multiplexer over one loopback websocket into a TCP sink, on one and on
// eight streams. Measured side by side in one run: our two ends (Open on
// the connecting side, Serve on the port-owning side), Go's hashicorp/yamux
// at both ends (the Go peer of testing/peers, when built), and raw loopback
// TCP into the same sink.
//
//   yamux_bench [--mib N] [--runs R]
//
// Each column sends N MiB in all (split over the streams), R times, taking
// turns; the table shows the medians in MiB/s and the ratios.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "testing/yamux_peers.h"

namespace {

using namespace varnel;
using SteadyClock = std::chrono::steady_clock;

const std::string& payload() {
  static const std::string p = [] {
    std::string s(256 << 10, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  return p;
}

// What the sink has taken so far, over every connection.
std::atomic<uint64_t> received{0};

void countInto(net::Conn& c) {
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = c.ReadSome(Context::Background(), buf);
    if (!n) break;
    received += *n;
  }
  (void)c.CloseWrite();
}

// Writes `bytes` of the payload with `write`, then ends with `close_write`.
template <typename Write, typename CloseWrite>
bool send(size_t bytes, Write write, CloseWrite close_write) {
  const std::string& p = payload();
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, p.size());
    if (!write(std::string_view(p.data(), n))) return false;
    left -= n;
  }
  return close_write();
}

// MiB/s of `streams` connections that each send bytes/streams, timed until
// the sink has taken all of it. The 2019 hashicorp/yamux ends a stream's
// reading once it closed its own side, so nothing is waited for back.
double measure(size_t bytes, int streams, const std::function<bool(size_t)>& one) {
  uint64_t want = received.load() + bytes;
  std::atomic<bool> ok{true};
  auto start = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) ts.emplace_back([&] { ok = one(bytes / streams) && ok; });
  for (auto& t : ts) t.join();
  auto limit = SteadyClock::now() + std::chrono::seconds(60);
  while (received.load() < want && SteadyClock::now() < limit) std::this_thread::yield();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (!ok || received.load() < want) return 0;
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

bool viaTCP(const std::string& addr, size_t bytes) {
  auto c = net::Conn::Dial(Context::Background(), addr, seconds(5));
  if (!c) return false;
  net::Conn& conn = **c;
  bool sent = send(
      bytes, [&](std::string_view d) { return bool(conn.Write(Context::Background(), d)); },
      [&] { return bool(conn.CloseWrite()); });
  // Held until the other end is done with it.
  std::vector<char> buf(64);
  while (conn.ReadSome(Context::Background(), buf)) {
  }
  return sent;
}

bool viaOurs(portmux::Session& s, size_t bytes) {
  auto st = s.Open(Context::Background());
  if (!st) return false;
  portmux::Conn& c = **st;
  bool sent = send(
      bytes, [&](std::string_view d) { return bool(c.Write(Context::Background(), d)); },
      [&] { return bool(c.CloseWrite()); });
  std::vector<char> buf(64);
  while (c.Read(Context::Background(), buf)) {
  }
  return sent;
}

// The Go peer, started and its "ready" address read.
struct GoPeer {
  std::unique_ptr<Process> proc;
  std::string addr;
  GoPeer(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = std::move(args);
    o.pipe_stdout = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) return;
    proc = std::move(*p);
    std::string line;
    char ch;
    while (::read(proc->StdoutFd(), &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.starts_with("ready ")) addr = line.substr(6);
  }
  ~GoPeer() {
    if (proc) {
      proc->KillGroup();
      (void)proc->Wait();
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 512;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  size_t bytes = mib << 20;
  testing::LoopbackServer sink(countInto);

  // Our two ends over one websocket on loopback.
  net::Router router;
  router.HandleWebSocket("/t", [&](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) {
    (void)portmux::Serve(Context::Background(), std::shared_ptr<net::WebSocket>(std::move(ws)),
                         [&](const Context& ctx) { return portmux::DialTCP(ctx, sink.Addr(), seconds(5)); });
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  if (!server) return 1;
  auto ws = net::DialWebSocket(Context::Background(), "ws://" + (*server)->Addr() + "/t");
  if (!ws) return 1;
  auto ours =
      portmux::Session::Client(Context::Background(), std::shared_ptr<net::WebSocket>(std::move(*ws)));
  if (!ours) return 1;

  std::string go = VARNEL_GO_PEER;
  bool have_go = ::access(go.c_str(), X_OK) == 0;
  std::unique_ptr<GoPeer> go_serve, go_connect;
  if (have_go) {
    go_serve =
        std::make_unique<GoPeer>(std::vector<std::string>{go, "-mode", "serve", "-target", sink.Addr()});
    go_connect = std::make_unique<GoPeer>(
        std::vector<std::string>{go, "-mode", "connect", "-url", "ws://" + go_serve->addr + "/"});
    have_go = !go_serve->addr.empty() && !go_connect->addr.empty();
  }

  std::printf("tunnel throughput, %zu MiB per run, median of %d (MiB/s)\n", mib, runs);
  std::printf("%-8s %10s %10s %10s %10s %10s\n", "streams", "ours", "go yamux", "raw tcp", "ours/go",
              "ours/tcp");
  for (int streams : {1, 8}) {
    std::vector<double> o, g, t;
    for (int r = 0; r < runs; ++r) {
      o.push_back(measure(bytes, streams, [&](size_t n) { return viaOurs(**ours, n); }));
      if (have_go)
        g.push_back(measure(bytes, streams, [&](size_t n) { return viaTCP(go_connect->addr, n); }));
      t.push_back(measure(bytes, streams, [&](size_t n) { return viaTCP(sink.Addr(), n); }));
    }
    double mo = median(o), mg = median(g), mt = median(t);
    std::printf("%-8d %10.1f %10.1f %10.1f %10.2f %10.2f\n", streams, mo, mg, mt, mg > 0 ? mo / mg : 0,
                mt > 0 ? mo / mt : 0);
  }
  (*ours)->Close();
  (*server)->Shutdown(Duration::zero());
  return 0;
}
