/*
 * Runs the proxy over real loopback sockets and checks the bytes a client sees. Refused requests
 * are sent whole through ask(), which collects the reply until the connection ends, while the
 * allowed one keeps its connection open to use the tunnel. A replacement dialer records the
 * targets that got past the check and leads them to a local echo, or fails on purpose. The exact
 * replies are compared, so the status line, headers and body are all fixed here.
 */
#include "desktop/internal/framerender/cdn_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/net/tcp.h"

namespace varnel::desktop::framerender {
namespace {

// A loopback echo that stands for every CDN host: the proxy's dialer
// reaches it whatever target passed the allow-list, so nothing leaves the
// machine.
class Echo {
 public:
  // Serves one connection at a time: the next accept waits until the current client's read or
  // write fails.
  Echo() {
    listener_ = std::move(*net::Listener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept(Context::Background());
        if (!c) return;
        char buf[4096];
        for (;;) {
          auto n = (*c)->ReadSome(Context::Background(), buf);
          if (!n || !(*c)->Write(Context::Background(), std::string_view(buf, *n))) break;
        }
      }
    });
  }
  // Closing the listener ends only a waiting accept, so a connection still being echoed must be
  // closed by its other end before the join can return.
  ~Echo() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr(); }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// Returns once the proxy closes the connection, or when the 10 s run out, so a reply left open
// would show as a slow test.
std::string ask(const std::string& proxy, const std::string& head) {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(10)));
  auto c = net::Conn::Dial(ctx, proxy, seconds(10));
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Write(ctx, head));
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*c)->ReadSome(ctx, buf);
    if (!n) break;
    got.append(buf, *n);
  }
  return got;
}

TEST(CdnProxy, AllowsOnlyTheCdnHostsOnPort443) {
  // Declared before the proxy and so destroyed after it; by then the proxy has closed its
  // connection to the echo. The list and the mutex that the dialer captures outlive the proxy in
  // the same way.
  Echo echo;
  std::vector<std::string> dialed;
  // The dialer runs on a task of the proxy, not on the test's thread.
  std::mutex mu;
  auto proxy = CdnProxy::Start([&](const Context& ctx, const std::string& target) {
    std::lock_guard lock(mu);
    dialed.push_back(target);
    return net::Conn::Dial(ctx, echo.Addr(), seconds(5));
  });
  ASSERT_TRUE(proxy);
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 79\r\nConnection: "
      "close\r\n\r\nVarnel: frames reach only cdn.jsdelivr.net, unpkg.com and cdnjs.cloudflare.com.";
  // Each head misses by one thing: the port, a longer name that ends in an allowed one, a trailing
  // dot, upper case, or a method other than CONNECT. None may reach the dialer.
  for (const std::string& head : {
           std::string("CONNECT unpkg.com:80 HTTP/1.1\r\nHost: unpkg.com:80\r\n\r\n"),
           std::string("CONNECT evilunpkg.com:443 HTTP/1.1\r\n\r\n"),
           std::string("CONNECT unpkg.com.:443 HTTP/1.1\r\n\r\n"),
           std::string("CONNECT UNPKG.COM:443 HTTP/1.1\r\n\r\n"),
           std::string("GET http://unpkg.com/x HTTP/1.1\r\nHost: unpkg.com\r\n\r\n"),
           std::string("GET / HTTP/1.1\r\n\r\n"),
       })
    EXPECT_EQ(ask((*proxy)->Addr(), head), refused) << head;
  EXPECT_TRUE(dialed.empty());

  ScopedContext ctx(WithTimeout(Context::Background(), seconds(10)));
  auto c = net::Conn::Dial(ctx, (*proxy)->Addr(), seconds(10));
  ASSERT_TRUE(c);
  // The first bytes of the tunnel come with the request itself.
  ASSERT_TRUE((*c)->Write(ctx, "CONNECT unpkg.com:443 HTTP/1.1\r\nHost: unpkg.com:443\r\n\r\nhello"));
  auto line = (*c)->ReadLine(ctx, 1024);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "HTTP/1.1 200 Connection established");
  EXPECT_EQ(*(*c)->ReadLine(ctx, 1024), "");
  std::string got;
  char buf[64];
  // A stream may deliver the five bytes in pieces, so reading goes on until all are there.
  while (got.size() < 5) {
    auto n = (*c)->ReadSome(ctx, buf);
    ASSERT_TRUE(n);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  ASSERT_TRUE((*c)->Write(ctx, " again"));
  got.clear();
  while (got.size() < 6) got.append(buf, *(*c)->ReadSome(ctx, buf));
  EXPECT_EQ(got, " again");
  // One dial for the one tunnel, with the target passed on unchanged, port included.
  EXPECT_EQ(dialed, std::vector<std::string>{"unpkg.com:443"});
  // Stopping closes the open tunnel.
  (*proxy)->Stop();
  auto after = (*c)->ReadSome(ctx, buf);
  // The read must fail because the tunnel was closed; the context check that follows rules out the
  // 10 s limit as the cause.
  EXPECT_FALSE(after);
  EXPECT_FALSE(ctx.ctx().Done());
}

TEST(CdnProxy, AnUnreachableTargetIs502) {
  auto proxy = CdnProxy::Start([](const Context&, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
    return Failf("refused");
  });
  ASSERT_TRUE(proxy);
  // The target is allowed, so the failure comes from the dialer; its own text, "refused", does not
  // reach the client.
  EXPECT_EQ(ask((*proxy)->Addr(), "CONNECT cdn.jsdelivr.net:443 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\nunreachable");
}

}  // namespace
}  // namespace varnel::desktop::framerender
