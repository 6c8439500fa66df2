// Bodies that do not fit in memory: a request body sent from a file span,
// and a streamed answer read whole in large pieces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/fd.h"
#include "internal/base/random.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

using ::testing::HasSubstr;

TEST(HttpUpload, SendsTheFilesSpanWithItsLength) {
  std::mutex mu;
  std::vector<ServerRequest> got;  // guarded by mu
  Router router;
  router.Handle("PUT", "/files/t1", [&](const ServerRequest& r) {
    // Handlers run on the server's threads while the test reads got from its own, so both sides
    // take the lock.
    std::lock_guard lock(mu);
    got.push_back(r);
    return ServerResponse{.status = 201, .body = "kept"};
  });
  // 8 MiB leaves room for the largest span, a little over 3 MiB, which would otherwise be answered
  // with 413.
  auto server = HttpServer::Listen("127.0.0.1", 0, std::move(router), ServerOptions{.max_body = 8 << 20});
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = "http://" + (*server)->Addr() + "/files/t1";

  // Random bytes make a span read from the wrong offset compare unequal. The 17 bytes past 3 MiB
  // are the short tail that the failing case below runs into.
  const std::string content = RandomBytes((3 << 20) + 17);
  const std::string path = testing::MakeTempDir("upload") + "/file";
  testing::WriteFile(path, content);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  // The spans are an empty one, one that starts and ends inside the file, the whole file, and its
  // last byte, at offset 3 MiB + 16.
  struct Case {
    int64_t offset, length;
  } cases[] = {{0, 0}, {100, (2 << 20) + 5}, {0, static_cast<int64_t>(content.size())}, {(3 << 20) + 16, 1}};
  HttpClient client;
  for (const Case& c : cases) {
    // The request's own body must give way to the file span. The descriptor stays the test's: the
    // same one serves the later cases, so Upload must not close it.
    Result<HttpResponse> r = client.Upload(
        Context::Background(),
        HttpRequest{.method = "PUT", .url = url, .headers = {{"X-Ticket", "t1"}}, .body = "ignored"},
        FileBody{.fd = fd.get(), .offset = c.offset, .length = c.length});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "kept");
    std::lock_guard lock(mu);
    ASSERT_FALSE(got.empty());
    const ServerRequest& seen = got.back();
    EXPECT_EQ(HeaderValue(seen.headers, "Content-Length"), std::to_string(c.length)) << c.offset;
    EXPECT_EQ(HeaderValue(seen.headers, "X-Ticket"), "t1");
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(seen.body == content.substr(c.offset, c.length)) << c.offset << " " << c.length;
  }
  const size_t answered = got.size();

  // A span past the file's end, or a negative one, fails and the server
  // answers nothing whole.
  for (const Case& c : {Case{(3 << 20), 100}, Case{-1, 5}, Case{0, -1}}) {
    Result<HttpResponse> r = client.Upload(Context::Background(), HttpRequest{.method = "PUT", .url = url},
                                           FileBody{.fd = fd.get(), .offset = c.offset, .length = c.length});
    ASSERT_FALSE(r) << c.offset << " " << c.length;
    // At offset 3 MiB the file has 17 bytes left of the 100 asked for; the negative spans get a
    // message of their own.
    EXPECT_THAT(r.error().message(), c.offset >= 0 && c.length >= 0
                                         ? HasSubstr("the file ended after 17 of 100")
                                         : HasSubstr("a negative file span"));
  }
  std::lock_guard lock(mu);
  // The handler sees whole requests, so a body that broke off must not have added to got.
  EXPECT_EQ(got.size(), answered);
}

// A loopback peer that answers one request with `answer`, then closes.
struct OneAnswer {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string url;
  std::thread t;

  // The socket listens and url is set before the constructor returns, so a client may connect at
  // once and wait in the backlog until the thread accepts. The thread keeps `this`, so the object
  // must stay where it is.
  explicit OneAnswer(std::string answer) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(lfd, 4), 0);
    EXPECT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    t = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(lfd, nullptr, nullptr);
      // Read up to the empty line that ends the head; a request body would be left unread.
      std::string head;
      char ch;
      while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head += ch;
      for (size_t at = 0; at < answer.size();) {
        // A write may take just part of the answer, so the loop goes on from where it stopped, and
        // gives up once the client is gone.
        ssize_t n = ::write(c, answer.data() + at, answer.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~OneAnswer() {
    // The thread uses lfd, so it is joined before the socket is closed. The join waits for a
    // client to have connected.
    t.join();
    ::close(lfd);
  }
};

TEST(HttpStream, ReadsWholeBodiesInLargePieces) {
  const std::string body = RandomBytes(3 << 20);
  std::string chunked;
  // Makes 31 chunks of 100,000 bytes, each with the size line "186a0", and a last one of 45,728.
  for (size_t at = 0; at < body.size(); at += 100'000) {
    const std::string part = body.substr(at, 100'000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, answer;
    // Whether the body should end cleanly. "cut short" promises one byte more than it sends, so
    // the full content arrives and then Read has to fail.
    bool whole;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, true},
      {"to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true},
      {"cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body, false},
  };
  for (const Case& c : cases) {
    // Declared before the client and stream, so it is destroyed after them: if the test leaves
    // early, their end lets a blocked write in the peer's thread return before the join.
    OneAnswer peer(c.answer);
    HttpClient client;
    Result<std::unique_ptr<HttpStream>> s = client.Open(Context::Background(), HttpRequest{.url = peer.url});
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    std::string all;
    size_t largest = 0;
    Status ended = OkStatus();
    for (;;) {
      Result<std::string> piece = (*s)->Read();
      if (!piece) {
        ended = Fail(piece.error());
        break;
      }
      // An empty piece is the clean end of the body; a failure is kept in ended instead.
      if (piece->empty()) break;
      largest = std::max(largest, piece->size());
      all += *piece;
    }
    EXPECT_EQ(ended.has_value(), c.whole) << c.name << ": " << (ended ? "" : ended.error().message());
    EXPECT_EQ(all.size(), body.size()) << c.name;
    EXPECT_TRUE(all == body) << c.name;
    // One Read gives at most 256 KiB, however large the body or its chunks.
    EXPECT_LE(largest, size_t{256} << 10) << c.name;
    // An ended body reads as ended again.
    if (c.whole) {
      Result<std::string> again = (*s)->Read();
      EXPECT_TRUE(again && again->empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnel::net
