// The CDN proxy: one task per request, two copy tasks per tunnel, every
// connection recorded so that stopping closes them all.
#include "desktop/internal/framerender/cdn_proxy.h"

#include <thread>

#include "desktop/internal/framerender/framerender.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"

namespace varnel::desktop::framerender {
namespace {

// Limits the whole request head, not each line, and separately the writing of a refusal.
constexpr Duration kHeaderTime = seconds(5);
// Covers the dial and also the 200 reply, which share one context.
constexpr Duration kDialTime = seconds(10);
constexpr size_t kMaxHeaderLine = 8192;
constexpr int kMaxHeaderLines = 100;

// Uses a context of its own, so a 502 can still be sent when the dial has used up its time.
void answer(net::Conn& c, int status, std::string_view phrase, std::string_view body) {
  ScopedContext ctx(WithTimeout(Context::Background(), kHeaderTime));
  (void)c.Write(ctx,
                fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                            "{}\r\nConnection: close\r\n\r\n{}",
                            status, phrase, body.size(), body));
}

}  // namespace

// Splits at the last colon and compares the host byte for byte, with no case folding or trimming:
// "unpkg.com.:443" gives the host "unpkg.com.", which matches no entry.
bool allowedTarget(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(colon + 1) != "443") return false;
  const std::string host = target.substr(0, colon);
  for (const std::string& h : CdnHosts())
    if (host == h) return true;
  return false;
}

// Names the first three entries, so CdnHosts() must hold at least three.
std::string Refusal() {
  const auto& h = CdnHosts();
  return fmt::format("Varnel: frames reach only {}, {} and {}.", h[0], h[1], h[2]);
}

// The tasks use this through a raw pointer, so it must outlive them; Stop() joins them before the
// last owner lets go.
struct CdnProxy::State {
  std::unique_ptr<net::Listener> listener;
  ProxyDial dial;
  Mutex mu;
  std::vector<std::shared_ptr<net::Conn>> conns VARNEL_GUARDED_BY(mu);
  bool stopped VARNEL_GUARDED_BY(mu) = false;
  Workers workers;

  // Keeps the connection unless the proxy has stopped.
  bool record(const std::shared_ptr<net::Conn>& c) {
    // Stop() sets the flag and takes the list under the same lock, so a connection is either in
    // the list it closes or refused here, and then the caller must close it.
    MutexLock lock(mu);
    if (stopped) return false;
    conns.push_back(c);
    return true;
  }

  void serve(std::shared_ptr<net::Conn> client) {
    std::string line;
    std::string method, target;
    {
      ScopedContext ctx(WithTimeout(Context::Background(), kHeaderTime));
      Result<std::string> first = client->ReadLine(ctx, kMaxHeaderLine);
      if (!first) return;
      std::vector<std::string> parts;
      // Splits at every single space, so "CONNECT unpkg.com:443 HTTP/1.1" gives three parts, while
      // a doubled space adds an empty fourth. Any count but three leaves the method empty, which
      // ends in the 403 below.
      for (size_t at = 0; at <= first->size();) {
        size_t sp = first->find(' ', at);
        if (sp == std::string::npos) sp = first->size();
        parts.push_back(first->substr(at, sp - at));
        at = sp + 1;
      }
      if (parts.size() == 3) method = parts[0], target = parts[1];
      // The headers are dropped, but they must be read through the blank line so that the next
      // byte is the first of the tunnel.
      for (int n = 0;; n++) {
        Result<std::string> h = client->ReadLine(ctx, kMaxHeaderLine);
        if (!h || n > kMaxHeaderLines) return;
        if (h->empty()) break;
      }
    }
    if (method != "CONNECT" || !allowedTarget(target)) {
      answer(*client, 403, "Forbidden", Refusal());
      return client->Close();
    }
    ScopedContext ctx(WithTimeout(Context::Background(), kDialTime));
    Result<std::unique_ptr<net::Conn>> out =
        dial ? dial(ctx, target) : net::Conn::Dial(ctx, target, kDialTime);
    if (!out) {
      answer(*client, 502, "Bad Gateway", "unreachable");
      return client->Close();
    }
    std::shared_ptr<net::Conn> up(std::move(*out));
    // Stop() may have run during the dial; its list was taken without this connection, so the task
    // closes both ends itself.
    if (!record(up) || !record(client)) {
      up->Close();
      client->Close();
      return;
    }
    // Sent before either copy starts, so no byte from the target can come ahead of it.
    if (!client->Write(ctx, "HTTP/1.1 200 Connection established\r\n\r\n"))
      return client->Close(), up->Close();
    // No time limit, since a tunnel may stay quiet for long. When either side fails, both are
    // closed, which also ends the copy in the other direction.
    auto copy = [](std::shared_ptr<net::Conn> from, std::shared_ptr<net::Conn> to) {
      char buf[32 << 10];
      const Context bg = Context::Background();
      for (;;) {
        Result<size_t> n = from->ReadSome(bg, buf);
        if (!n || !to->Write(bg, std::string_view(buf, *n))) break;
      }
      to->Close();
      from->Close();
    };
    // One direction gets a new task and the other runs on this one, so the request's task lasts as
    // long as its tunnel.
    if (!workers.Start([copy, client, up] { copy(client, up); })) return client->Close(), up->Close();
    copy(up, client);
  }
};

Result<std::unique_ptr<CdnProxy>> CdnProxy::Start(ProxyDial dial) {
  auto s = std::make_shared<State>();
  s->listener = TRY(net::Listener::Listen("127.0.0.1:0"));
  s->dial = std::move(dial);
  State* raw = s.get();
  TRY(s->workers.Start([raw] {
    for (;;) {
      Result<std::unique_ptr<net::Conn>> c = raw->listener->Accept(Context::Background());
      if (!c) {
        if (Is(c.error(), net::kErrNetClosed)) return;
        // Other accept errors are retried after a pause, so a lasting one does not spin the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      std::shared_ptr<net::Conn> conn(std::move(*c));
      if (!raw->record(conn)) return conn->Close();
      if (!raw->workers.Start([raw, conn] { raw->serve(conn); })) conn->Close();
    }
  }));
  return std::unique_ptr<CdnProxy>(new CdnProxy(std::move(s)));
}

std::string CdnProxy::Addr() const { return s_->listener->Addr(); }

// The order matters: the closed listener ends the accept loop, the flag turns late connections
// away, and closing the recorded ones wakes blocked copies, without which the join would hang. The
// join happens outside the lock because a task may be waiting for it in record(). The destructor
// calls this again after an explicit stop and then finds the list empty.
void CdnProxy::Stop() {
  s_->listener->Close();
  std::vector<std::shared_ptr<net::Conn>> conns;
  {
    MutexLock lock(s_->mu);
    s_->stopped = true;
    conns.swap(s_->conns);
  }
  for (auto& c : conns) c->Close();
  s_->workers.JoinAll();
}

CdnProxy::~CdnProxy() { Stop(); }

}  // namespace varnel::desktop::framerender
