// The websocket module against a plain Boost.Beast pair with the same
// settings, both measured in the same run on loopback: round trips of 256 B
// messages and streaming, on 1 and 32 connections, and the client reading
// what the server streams. The plain pair is
// bench/plain_beast.h.
//
//   net_bench [--runs N] [--seconds S] [--only TEXT] [--column project|plain]
//
// --column measures one column alone, for a profile of that side.
// Each case runs N times for S seconds per column, the columns taking
// turns; the table shows the medians and the ratio project / plain.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/plain_beast.h"
#include "internal/base/context.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"

namespace {

using namespace varnel::bench;
using SteadyClock = std::chrono::steady_clock;

// ---------------------------------------------------------------- project

class ProjectPair {
 public:
  explicit ProjectPair(Mode mode) {
    varnel::net::Router router;
    router.HandleWebSocket(
        "/ws", [this, mode](const varnel::net::ServerRequest&, std::unique_ptr<varnel::net::WebSocket> ws) {
          for (;;) {
            auto m = ws->Read(varnel::Context::Background());
            if (!m) return;
            if (mode == Mode::kSource) {
              while (ws->WriteBinary(varnel::Context::Background(), m->data)) {
              }
              return;
            }
            if (mode == Mode::kEcho) {
              if (!ws->Write(varnel::Context::Background(), *m)) return;
            } else {
              got.messages.fetch_add(1, std::memory_order_relaxed);
              got.bytes.fetch_add(m->data.size(), std::memory_order_relaxed);
            }
          }
        });
    auto s = varnel::net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    if (!s) {
      std::fprintf(stderr, "net_bench: listen: %s\n", s.error().message().c_str());
      std::exit(1);
    }
    server_ = std::move(*s);
  }
  ~ProjectPair() { server_->Shutdown(std::chrono::seconds(1)); }

  struct Client {
    std::unique_ptr<varnel::net::WebSocket> ws;
    bool RoundTrip(const std::string& msg) {
      if (!ws->WriteBinary(varnel::Context::Background(), msg)) return false;
      return static_cast<bool>(ws->Read(varnel::Context::Background()));
    }
    bool Send(const std::string& msg) {
      return static_cast<bool>(ws->WriteBinary(varnel::Context::Background(), msg));
    }
    // The size of the next message, 0 when the read failed.
    size_t Receive() {
      auto m = ws->Read(varnel::Context::Background());
      return m ? m->data.size() : 0;
    }
    void Close() { (void)ws->Close(varnel::Context::Background(), 1000, ""); }
    void Drop() { ws->Abort(); }
  };
  Client Dial() {
    auto ws = varnel::net::DialWebSocket(varnel::Context::Background(),
                                         "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/ws");
    if (!ws) {
      std::fprintf(stderr, "net_bench: dial: %s\n", ws.error().message().c_str());
      std::exit(1);
    }
    return Client{std::move(*ws)};
  }
  Counter got;

 private:
  std::unique_ptr<varnel::net::HttpServer> server_;
};

// ------------------------------------------------------------------ cases

struct Case {
  const char* name;
  const char* unit;
  Mode mode;
  int conns;
  size_t size;
};

// Messages (or round trips) per second, or MB/s for the streaming of
// messages of 4 KiB and more.
template <typename Pair>
double runOnce(const Case& c, double seconds) {
  Pair pair(c.mode);
  std::vector<typename Pair::Client> clients;
  for (int i = 0; i < c.conns; ++i) clients.push_back(pair.Dial());
  std::string msg(c.size, 'x');
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> received{0};
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (auto& cl : clients) {
    threads.emplace_back([&, cl = &cl] {
      uint64_t n = 0, bytes = 0;
      if (c.mode == Mode::kSource && !cl->Send(msg)) return;
      while (!stop.load(std::memory_order_relaxed)) {
        if (c.mode == Mode::kSource) {
          size_t got = cl->Receive();
          if (got == 0) break;
          bytes += got;
        } else if (!(c.mode == Mode::kEcho ? cl->RoundTrip(msg) : cl->Send(msg))) {
          break;
        }
        ++n;
      }
      done.fetch_add(n);
      received.fetch_add(bytes);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  uint64_t sent = done.load();
  if (c.mode == Mode::kSink) {
    // Streaming counts what the server has read, once it read it all.
    while (pair.got.messages.load() < sent) std::this_thread::yield();
  }
  double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  for (auto& cl : clients) {
    if (c.mode == Mode::kSource)
      cl.Drop();
    else
      cl.Close();
  }
  if (c.mode == Mode::kSource) return static_cast<double>(received.load()) / elapsed / 1e6;
  if (c.mode == Mode::kSink && c.size >= 4096) {
    return static_cast<double>(pair.got.bytes.load()) / elapsed / 1e6;
  }
  return static_cast<double>(sent) / elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double seconds = 1.0;
  const char* only = "";    // runs only the cases whose name holds it
  const char* column = "";  // "project" or "plain": that column alone
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.1, std::atof(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--column") == 0) column = argv[i + 1];
  }
  const Case cases[] = {
      {"round trips/s, 1 connection, 256 B", "", Mode::kEcho, 1, 256},
      {"round trips/s, 32 connections, 256 B", "", Mode::kEcho, 32, 256},
      {"streaming, 1 connection, 256 B messages", " msgs/s", Mode::kSink, 1, 256},
      {"streaming, 1 connection, 32 KiB messages", " MB/s", Mode::kSink, 1, 32 << 10},
      {"the client reading a stream, 1 connection, 32 KiB messages", " MB/s", Mode::kSource, 1, 32 << 10},
      {"streaming, 1 connection, 64 KiB", " MB/s", Mode::kSink, 1, 64 << 10},
      {"streaming, 32 connections, 64 KiB", " MB/s", Mode::kSink, 32, 64 << 10},
  };
  std::printf("%d runs of %.1f s per column, medians, loopback\n\n", runs, seconds);
  std::printf("| case | project | plain Beast | ratio |\n|---|---|---|---|\n");
  for (const Case& c : cases) {
    if (std::strstr(c.name, only) == nullptr) continue;
    std::vector<double> mine, plain;
    for (int r = 0; r < runs; ++r) {
      if (std::strcmp(column, "plain") != 0) mine.push_back(runOnce<ProjectPair>(c, seconds));
      if (std::strcmp(column, "project") != 0) plain.push_back(runOnce<PlainPair>(c, seconds));
    }
    double m = mine.empty() ? 0 : median(mine), p = plain.empty() ? 0 : median(plain);
    std::printf("| %s | %.0f%s | %.0f%s | %.2f |\n", c.name, m, c.unit, p, c.unit, p > 0 ? m / p : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
