#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

// A loopback server that answers one request with a chunked event stream:
// one event at once, then nothing until the client goes.
TEST(HttpStream, GivesTheBodyAsItComesAndEndsOnClose) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> gone{false};
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);  // the request; its content does not matter here
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "c\r\ndata: hello\n\r\n";
    (void)::write(c, head.data(), head.size());
    // Until the client closes its end.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    gone = true;
    ::close(c);
  });
  HttpClient client;
  Result<std::unique_ptr<HttpStream>> s = client.Open(
      Context::Background(),
      HttpRequest{.method = "GET", .url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ(HeaderValue((*s)->headers(), "content-type"), "text/event-stream");
  Result<std::string> piece = (*s)->Read();
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, "data: hello\n");
  // A Read waiting for more ends when another thread closes the stream.
  std::thread closer([&] { (*s)->Close(); });
  Result<std::string> more = (*s)->Read();
  closer.join();
  EXPECT_FALSE(more);
  s->reset();
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return gone.load(); }));
  server.join();
  ::close(lfd);
}

}  // namespace
}  // namespace varnel::net
