// A plain Boost.Beast websocket pair, the reference of the websocket
// benchmarks: a server thread per connection and a client thread per
// connection, each on synchronous Beast calls, as a plain Beast program
// would be, with the same settings as the project's websocket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace varnel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr size_t kReadLimit = 16 << 20;
inline constexpr size_t kWriteBuffer = 64 << 10;

// kEcho: the server answers each message; kSink: it counts them; kSource:
// it sends the client's first message back again and again until the
// client leaves.
enum class Mode { kEcho, kSink, kSource };

// What one side of a connection does with each message.
struct Counter {
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> bytes{0};
};

inline void plainSettings(websocket::stream<tcp::socket>& ws) {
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
    // The size of the next message, 0 when the read failed.
    size_t Receive() {
      beast::error_code ec;
      buf.clear();
      size_t n = ws->read(buf, ec);
      return ec ? 0 : n;
    }
    void Close() {
      beast::error_code ec;
      ws->close(websocket::close_code::normal, ec);
    }
    // Leaves without the close handshake (a server that only sends never
    // reads the close frame).
    void Drop() {
      beast::error_code ec;
      ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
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
      if (mode_ == Mode::kSource) {
        while (!ec) ws.write(buf.data(), ec);
        return;
      }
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

}  // namespace varnel::bench
