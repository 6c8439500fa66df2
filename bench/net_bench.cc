// The websocket module against a plain Boost.Beast pair with the same
// settings, both measured in the same run on loopback: round trips of 256 B
// messages and streaming, on 1 and 32 connections. The plain pair is built
// here: a server thread per connection and a client thread per connection,
// each on synchronous Beast calls, as a plain Beast program would be.
//
//   net_bench [--runs N] [--seconds S]
//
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

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/base/context.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadLimit = 16 << 20;
constexpr size_t kWriteBuffer = 64 << 10;

enum class Mode { kEcho, kSink };

// What one side of a connection does with each message.
struct Counter {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
};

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
    void Close() { (void)ws->Close(varnel::Context::Background(), 1000, ""); }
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

// ------------------------------------------------------------ plain Beast

void plainSettings(websocket::stream<tcp::socket>& ws) {
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  ws.read_message_max(kReadLimit);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.binary(true);
}

class PlainPair {
 public:
  explicit PlainPair(Mode mode)
      : mode_(mode), acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accepter_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket s(ioc_);
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        workers_.emplace_back([this, s = std::move(s)]() mutable { serve(std::move(s)); });
      }
    });
  }
  ~PlainPair() {
    stopping_ = true;
    {
      // Wakes the accepter with one last connection.
      tcp::socket s(ioc_);
      beast::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      accepter_.join();
    }
    for (auto& w : workers_) w.join();
  }

  struct Client {
    std::unique_ptr<asio::io_context> ioc;
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    beast::flat_buffer buf;
    bool RoundTrip(const std::string& msg) {
      beast::error_code ec;
      ws->write(asio::buffer(msg), ec);
      if (ec) return false;
      buf.clear();
      ws->read(buf, ec);
      return !ec;
    }
    bool Send(const std::string& msg) {
      beast::error_code ec;
      ws->write(asio::buffer(msg), ec);
      return !ec;
    }
    void Close() {
      beast::error_code ec;
      ws->close(websocket::close_code::normal, ec);
    }
  };
  Client Dial() {
    Client c;
    c.ioc = std::make_unique<asio::io_context>(1);
    c.ws = std::make_unique<websocket::stream<tcp::socket>>(*c.ioc);
    c.ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    plainSettings(*c.ws);
    c.ws->handshake("127.0.0.1:" + std::to_string(port_), "/ws");
    return c;
  }
  Counter got;

 private:
  void serve(tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    plainSettings(ws);
    beast::error_code ec;
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      ws.read(buf, ec);
      if (ec) return;
      if (mode_ == Mode::kEcho) {
        ws.binary(ws.got_binary());
        ws.write(buf.data(), ec);
        if (ec) return;
      } else {
        got.messages.fetch_add(1, std::memory_order_relaxed);
        got.bytes.fetch_add(buf.size(), std::memory_order_relaxed);
      }
    }
  }

  Mode mode_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> workers_;  // joined once every client closed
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
// 64 KiB messages.
template <typename Pair>
double runOnce(const Case& c, double seconds) {
  Pair pair(c.mode);
  std::vector<typename Pair::Client> clients;
  for (int i = 0; i < c.conns; ++i) clients.push_back(pair.Dial());
  std::string msg(c.size, 'x');
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (auto& cl : clients) {
    threads.emplace_back([&, cl = &cl] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        bool ok = c.mode == Mode::kEcho ? cl->RoundTrip(msg) : cl->Send(msg);
        if (!ok) break;
        ++n;
      }
      done.fetch_add(n);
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
  for (auto& cl : clients) cl.Close();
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.1, std::atof(argv[i + 1]));
  }
  const Case cases[] = {
      {"round trips/s, 1 connection, 256 B", "", Mode::kEcho, 1, 256},
      {"round trips/s, 32 connections, 256 B", "", Mode::kEcho, 32, 256},
      {"streaming, 1 connection, 256 B messages", " msgs/s", Mode::kSink, 1, 256},
      {"streaming, 1 connection, 64 KiB", " MB/s", Mode::kSink, 1, 64 << 10},
      {"streaming, 32 connections, 64 KiB", " MB/s", Mode::kSink, 32, 64 << 10},
  };
  std::printf("%d runs of %.1f s per column, medians, loopback\n\n", runs, seconds);
  std::printf("| case | project | plain Beast | ratio |\n|---|---|---|---|\n");
  for (const Case& c : cases) {
    std::vector<double> mine, plain;
    for (int r = 0; r < runs; ++r) {
      mine.push_back(runOnce<ProjectPair>(c, seconds));
      plain.push_back(runOnce<PlainPair>(c, seconds));
    }
    double m = median(mine), p = median(plain);
    std::printf("| %s | %.0f%s | %.0f%s | %.2f |\n", c.name, m, c.unit, p, c.unit, m / p);
    std::fflush(stdout);
  }
  return 0;
}
