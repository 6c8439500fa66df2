// Test peers for the yamux tunnels: Go's hashicorp/yamux and libp2p's
// yamux (testing/peers), and loopback echo and sink servers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::testing {

enum class PeerKind { kGo, kLibp2p };

inline std::string GoPeerPath() { return BinaryDir() + "/testing/yamuxpeer"; }
inline bool HavePeer(PeerKind k) {
  if (k == PeerKind::kGo) return ::access(GoPeerPath().c_str(), X_OK) == 0;
  return HaveNodeModule("@chainsafe/libp2p-yamux") && HaveNodeModule("ws");
}
inline const char* PeerName(PeerKind k) { return k == PeerKind::kGo ? "go" : "libp2p"; }

// One peer process. Serving: the port-owning end on a websocket server,
// every stream joined to `arg` (host:port). Connecting: the connecting end
// that dials the tunnel `arg` (a ws:// URL) and listens for local
// connections. Addr is where it listens.
class YamuxPeer {
 public:
  enum class Mode { kServe, kConnect };
  YamuxPeer(PeerKind kind, Mode mode, const std::string& arg, int big = 0) {
    ProcessOptions o;
    std::string m = mode == Mode::kServe ? "serve" : "connect";
    if (kind == PeerKind::kGo) {
      o.argv = {GoPeerPath(),       "-mode", m, mode == Mode::kServe ? "-target" : "-url", arg, "-big",
                std::to_string(big)};
    } else {
      o.argv = {"node", SourceDir() + "/testing/peers/yamux_libp2p.mjs", m, arg, std::to_string(big)};
      o.env = EnvWith(Environ(), {"NODE_PATH=" + NodeModules()});
    }
    peer_.Start(std::move(o));
    addr_ = peer_.waitFirst("ready ");
    if (!addr_.empty()) addr_ = addr_.substr(6);
  }
  std::string Addr() const { return addr_; }
  std::string ErrorTail() const { return peer_.started() ? peer_.proc().ErrorTail() : "not started"; }

 private:
  LineChild peer_;
  std::string addr_;
};

// A loopback server that runs `serve` on every connection, each on a
// thread of its own.
class LoopbackServer {
 public:
  using Serve = std::function<void(net::Conn&)>;
  explicit LoopbackServer(Serve serve, const std::string& addr = "127.0.0.1:0") : serve_(std::move(serve)) {
    auto ln = net::Listener::Listen(addr);
    if (!ln) return;
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(Context::Background());
        if (!c) return;
        std::shared_ptr<net::Conn> conn(std::move(*c));
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        ++accepted_;
        threads_.emplace_back([this, conn] { serve_(*conn); });
      }
    });
  }
  ~LoopbackServer() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  bool Ok() const { return ln_ != nullptr; }
  int Port() const { return ln_->Port(); }
  std::string Addr() const { return ln_->Addr(); }
  int Accepted() const { return accepted_.load(); }

 private:
  Serve serve_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<net::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

// A loopback port nothing listens on now, for a test that must ask for a
// port of its own (a fixed one meets the other tests running at once).
inline int FreePort() {
  auto ln = net::Listener::Listen();
  if (!ln) return 0;
  int port = (*ln)->Port();
  (*ln)->Close();
  return port;
}

// Everything until the end of data, or what came before an error.
inline std::string ReadAll(net::Conn& c) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c.ReadSome(Context::Background(), buf);
    if (!n) return out;
    out.append(buf.data(), *n);
  }
}
inline std::string ReadAll(portmux::Conn& c) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c.Read(Context::Background(), buf);
    if (!n) return out;
    out.append(buf.data(), *n);
  }
}
// The first `want` bytes, or fewer when the data ends first.
inline std::string ReadN(net::Conn& c, size_t want) {
  std::string out;
  std::vector<char> buf(64 << 10);
  while (out.size() < want) {
    auto n = c.ReadSome(Context::Background(),
                        std::span<char>(buf.data(), std::min(buf.size(), want - out.size())));
    if (!n) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// python3's http.server, started in `dir` on a free loopback port.
class PyServer {
 public:
  // It binds a port the kernel picks and says which: a port picked here and
  // let go before it binds could be taken by another program meanwhile.
  explicit PyServer(const std::string& dir) {
    ProcessOptions o;
    o.argv = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"};
    o.dir = dir;
    if (!proc_.Start(std::move(o)).empty()) return;
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    const std::string line = proc_.waitFirst("Serving HTTP on ");
    const size_t at = line.find(" port ");
    if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + 6);
  }
  int port() const { return port_; }
  int pid() const { return proc_.started() ? proc_.proc().Pid() : 0; }

 private:
  LineChild proc_;
  int port_ = 0;
};

// Echoes until the peer ends its data, then ends its own.
inline void Echo(net::Conn& c) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = c.ReadSome(Context::Background(), buf);
    if (!n) break;
    if (!c.Write(Context::Background(), std::string_view(buf.data(), *n))) return;
  }
  (void)c.CloseWrite();
}

// Reads everything, then answers the byte count as text and ends.
inline void Sink(net::Conn& c) {
  std::vector<char> buf(256 << 10);
  size_t total = 0;
  for (;;) {
    auto n = c.ReadSome(Context::Background(), buf);
    if (!n) break;
    total += *n;
  }
  (void)c.Write(Context::Background(), std::to_string(total));
  (void)c.CloseWrite();
}

// A websocket endpoint on loopback that hands each tunnel to `serve`.
class TunnelServer {
 public:
  using Fn = std::function<void(const net::ServerRequest&, std::shared_ptr<net::WebSocket>)>;
  explicit TunnelServer(Fn fn) {
    net::Router router;
    router.HandleWebSocket("/t", [fn](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
      fn(req, std::shared_ptr<net::WebSocket>(std::move(ws)));
    });
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    if (s) server_ = std::move(*s);
  }
  ~TunnelServer() {
    if (server_) server_->Shutdown(Duration::zero());
  }
  std::string URL() const { return "ws://" + server_->Addr() + "/t"; }

 private:
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace varnel::testing
