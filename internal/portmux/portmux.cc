#include "internal/portmux/portmux.h"

#include <thread>
#include <utility>
#include <vector>

#include "internal/base/workers.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/net/yamux_websocket.h"

namespace varnel::portmux {

namespace yamux = net::yamux;

namespace {

// A tunnel stream's receive window.
constexpr uint32_t kTunnelWindow = 1 << 20;

// Each copy of Pipe moves this much at a time.
constexpr size_t kCopyBuffer = 256 << 10;

class TCPConn : public Conn {
 public:
  explicit TCPConn(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override { return c_->ReadSome(ctx, buf); }
  Status Write(const Context& ctx, std::string_view data) override { return c_->Write(ctx, data); }
  bool CanCloseWrite() const override { return true; }
  Status CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<net::Conn> c_;
};

// A stream of the multiplexer. Closing it for writing sends the peer the
// end of data and keeps reading; Close also stops reading.
class StreamConn : public Conn {
 public:
  explicit StreamConn(std::unique_ptr<yamux::Stream> s) : s_(std::move(s)) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override { return s_->Read(ctx, buf); }
  Status Write(const Context& ctx, std::string_view data) override { return s_->Write(ctx, data); }
  bool CanCloseWrite() const override { return true; }
  Status CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<yamux::Stream> s_;
};

// One direction of Pipe. True when it ended cleanly.
bool copy(Conn& from, Conn& to) {
  std::vector<char> buf(kCopyBuffer);
  const Context bg = Context::Background();
  for (;;) {
    Result<size_t> n = from.Read(bg, buf);
    if (!n) {
      if (!Is(n.error(), net::kErrEOF)) return false;
      if (to.CanCloseWrite()) {
        // A destination that cannot end its data now fails the pair.
        if (!to.CloseWrite()) return false;
      } else {
        to.Close();
      }
      return true;
    }
    if (!to.Write(bg, std::string_view(buf.data(), *n))) return false;
  }
}

bool shutDown(const Status& err) {
  return Is(err.error(), yamux::kErrSessionShutdown) || Is(err.error(), net::kErrEOF);
}

}  // namespace

std::unique_ptr<Conn> TCP(std::unique_ptr<net::Conn> c) { return std::make_unique<TCPConn>(std::move(c)); }

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr, Duration timeout) {
  std::unique_ptr<net::Conn> c = TRY(net::Conn::Dial(ctx, addr, timeout));
  return TCP(std::move(c));
}

yamux::Config TunnelConfig() {
  yamux::Config c;
  // A stream's bytes on their way are bounded by its window: at the
  // protocol's 256 KiB one stream over loopback waits for the window more
  // than it moves. The ring that takes them is touched only as far as a
  // reader falls behind.
  c.window = kTunnelWindow;
  return c;
}

void Pipe(Conn& a, Conn& b) {
  auto run = [](Conn& from, Conn& to, Conn& other) {
    if (!copy(from, to)) {
      from.Close();
      to.Close();
      other.Close();
    }
  };
  std::thread back;
  try {
    back = std::thread([&] { run(b, a, b); });
  } catch (const std::system_error&) {
    a.Close();
    b.Close();
    return;
  }
  run(a, b, a);
  back.join();
  a.Close();
  b.Close();
}

Status Serve(const Context& ctx, std::shared_ptr<net::WebSocket> ws, Dial dial, yamux::Config config) {
  auto started = yamux::Session::Start(std::make_unique<net::WebSocketTransport>(ws, ctx),
                                       yamux::Session::Role::kServer, config);
  if (!started) {
    ws->Abort();
    return Fail(started.error());
  }
  std::shared_ptr<yamux::Session> session = std::move(*started);
  // The watcher: the end of ctx closes the session.
  StopFunc stop = ctx.AfterFunc([weak = std::weak_ptr<yamux::Session>(session)] {
    if (auto s = weak.lock()) s->Close();
  });
  Status result = OkStatus();
  {
    Workers streams;
    for (;;) {
      Result<std::unique_ptr<yamux::Stream>> st = session->Accept(Context::Background());
      if (!st) {
        if (!shutDown(Fail(st.error()))) result = Fail(st.error());
        break;
      }
      auto conn = std::make_shared<StreamConn>(std::move(*st));
      Status began = streams.Start([conn, dial, ctx] {
        Result<std::unique_ptr<Conn>> local = dial(ctx);
        if (!local) {
          // The other end reads end of data at once; nothing else stops.
          conn->Close();
          return;
        }
        Pipe(*conn, **local);
      });
      if (!began) conn->Close();
      streams.Reap();
    }
    session->Close();
  }
  stop();
  if (ctx.Done()) return ctx.Err();
  if (Status why = session->Err(); !why && !shutDown(why)) return why;
  return result;
}

Session::Session(std::shared_ptr<yamux::Session> s, net::WebSocketTransport* read)
    : s_(std::move(s)), read_(read) {}

Session::~Session() { s_->Close(); }

Result<std::unique_ptr<Session>> Session::Client(const Context& ctx, std::shared_ptr<net::WebSocket> ws,
                                                 yamux::Config config) {
  auto transport = std::make_unique<net::WebSocketTransport>(ws, ctx);
  net::WebSocketTransport* read = transport.get();
  auto started = yamux::Session::Start(std::move(transport), yamux::Session::Role::kClient, config);
  if (!started) {
    ws->Abort();
    return Fail(started.error());
  }
  return std::unique_ptr<Session>(new Session(std::move(*started), read));
}

Result<std::unique_ptr<Conn>> Session::Open(const Context& ctx) {
  std::unique_ptr<yamux::Stream> st = TRY(s_->Open(ctx));
  return std::unique_ptr<Conn>(std::make_unique<StreamConn>(std::move(st)));
}

void Session::Close() { s_->Close(); }

Context Session::Done() const { return s_->Done(); }

std::string Session::CloseReason() const { return read_->CloseReason(); }

}  // namespace varnel::portmux
