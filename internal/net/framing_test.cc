// Requests and answers whose framing is hostile: trailers, chunk lines and
// heads past the limits, and transfer codings the proxy cannot pass on. Each
// fails as its own request or answer, on every path a server has (answered
// on the loop, forwarded on the loop, left to a worker that forwards or
// reads the body, a router's plain server), and the server goes on.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"
#include "testing/raw_peer.h"

namespace varnel::net {
namespace {

using testing::RawTalk;
using testing::RawUpstream;
using testing::StatusLine;

class To final : public Forwarding {
 public:
  explicit To(std::string upstream) : upstream_(std::move(upstream)) {}
  void Rewrite(OutRequest& out) override { out.upstream = upstream_; }
  std::optional<ServerResponse> Unreachable(const Error& err, bool) override {
    return ServerResponse{.status = 502, .body = err.message()};
  }

 private:
  const std::string upstream_;
};

// A front server over `upstream`: /worker/fwd forwarded by the worker,
// /worker/body read whole by the worker's router, the rest forwarded on
// the loop. Beside it a router's plain server (/body) reads whole bodies.
struct Rig {
  explicit Rig(std::string upstream) {
    auto on_loop = [this, upstream](LoopExchange& ex) {
      if (ex.Request().path.starts_with("/worker/")) return;
      ex.Forward(proxy, std::make_unique<To>(upstream));
    };
    Router r;
    r.Handle("POST", "/worker/body",
             [](const ServerRequest& req) { return ServerResponse{.body = req.body}; });
    worker_routes = std::move(r);
    auto on_worker = [this, upstream](Exchange& ex) {
      if (ex.Request().path == "/worker/fwd") {
        To f(upstream);
        return ex.Forward(proxy, f);
      }
      ex.Serve(worker_routes, 1 << 20);
    };
    front = std::move(*HttpServer::Listen("127.0.0.1", 0, on_loop, on_worker));
    Router plain_routes;
    plain_routes.Handle("POST", "/body",
                        [](const ServerRequest& req) { return ServerResponse{.body = req.body}; });
    plain = std::move(
        *HttpServer::Listen("127.0.0.1", 0, std::move(plain_routes), ServerOptions{.max_body = 1 << 20}));
  }
  ReverseProxy proxy;
  Router worker_routes;
  std::unique_ptr<HttpServer> front;
  std::unique_ptr<HttpServer> plain;
};

std::string echoUpstream(std::unique_ptr<HttpServer>& srv) {
  Router r;
  r.Handle("POST", "/x", [](const ServerRequest& req) { return ServerResponse{.body = req.body}; });
  r.Handle("POST", "/worker/fwd", [](const ServerRequest& req) { return ServerResponse{.body = req.body}; });
  srv = std::move(*HttpServer::Listen("127.0.0.1", 0, std::move(r), ServerOptions{.max_body = 1 << 20}));
  return "http://" + srv->Addr();
}

std::string chunkedPost(const std::string& path, const std::string& last_chunk_and_trailer) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" +
         last_chunk_and_trailer;
}

// Trailers, chunk lines and heads over the limit are answered 431 and the
// connection ends, whichever path serves the request; within the limit the
// trailer passes. A trailer's fields count in total: many small ones fail
// as one long one does.
TEST(Framing, AClientsTrailerOrChunkLineOverTheLimitIs431OnEveryPath) {
  std::unique_ptr<HttpServer> up;
  Rig rig(echoUpstream(up));
  std::string many;
  while (many.size() < (4 << 20)) many += "X-" + std::to_string(many.size()) + ": v\r\n";
  struct Case {
    const char* name;
    std::string tail;  // after the first chunk
    const char* status;
  };
  const std::vector<Case> cases = {
      {"a small trailer", "0\r\nX-T: v\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a 65,534-byte value", "0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a 1 MiB value", "0\r\nX-T: " + std::string(1 << 20, 'v') + "\r\n\r\n", "HTTP/1.1 431"},
      {"a 65,534-byte name", "0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n", "HTTP/1.1 431"},
      {"4 MiB of small fields", "0\r\n" + many + "\r\n", "HTTP/1.1 431"},
      {"a 100 KiB chunk extension", "0;e=" + std::string(100 << 10, 'e') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  const std::vector<std::pair<int, std::string>> paths = {
      {rig.front->Port(), "/x"},
      {rig.front->Port(), "/worker/fwd"},
      {rig.front->Port(), "/worker/body"},
      {rig.plain->Port(), "/body"},
  };
  for (const auto& [port, path] : paths) {
    for (const Case& c : cases) {
      const std::string got = RawTalk(port, chunkedPost(path, c.tail));
      EXPECT_TRUE(StatusLine(got).starts_with(c.status)) << path << ", " << c.name << ": " << StatusLine(got);
      if (std::string(c.status).ends_with("OK")) {
        EXPECT_TRUE(got.ends_with("abc")) << path << ": " << got;
      }
    }
  }
  // A head over the limit is refused the same way.
  const std::string long_head =
      "GET /x HTTP/1.1\r\nHost: x\r\nX-H: " + std::string(64 << 10, 'h') + "\r\n\r\n";
  EXPECT_TRUE(StatusLine(RawTalk(rig.front->Port(), long_head)).starts_with("HTTP/1.1 431"));
  EXPECT_TRUE(StatusLine(RawTalk(rig.plain->Port(), long_head)).starts_with("HTTP/1.1 431"));
}

// Whether an answer that ended in a trailer over the limit reached the
// client as a failure: the proxy's 502 or, once the head had gone out
// (the proxy passes it on as soon as it is read), a body cut short before
// its last chunk; never the trailer.
inline bool failedAnswer(const std::string& got) {
  if (got.find("X-T") != std::string::npos || got.find("nnnn") != std::string::npos) return false;
  if (StatusLine(got).starts_with("HTTP/1.1 502")) return true;
  return StatusLine(got).starts_with("HTTP/1.1 200") && !got.ends_with("0\r\n\r\n");
}

// An upstream's answer with such a trailer fails, on the loop and on the
// worker, and the next request is served.
TEST(Framing, AnUpstreamsTrailerOverTheLimitFailsItsAnswer) {
  const std::vector<std::string> trailers = {
      "X-T: " + std::string(65534, 'v') + "\r\n",
      std::string(65534, 'n') + ": v\r\n",
      "X-T: " + std::string(1 << 20, 'v') + "\r\n",
  };
  for (const std::string& trailer : trailers) {
    RawUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer +
                   "\r\n");
    Rig rig(up.url());
    for (const char* path : {"/x", "/worker/fwd"}) {
      const std::string got = RawTalk(rig.front->Port(), chunkedPost(path, "0\r\n\r\n"));
      EXPECT_TRUE(failedAnswer(got)) << path << ": " << StatusLine(got);
    }
  }
  RawUpstream fine("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: v\r\n\r\n");
  Rig rig(fine.url());
  for (const char* path : {"/x", "/worker/fwd"}) {
    const std::string got = RawTalk(rig.front->Port(), chunkedPost(path, "0\r\n\r\n"));
    EXPECT_TRUE(StatusLine(got).starts_with("HTTP/1.1 200")) << path << ": " << got;
  }
}

// A transfer coding the proxy cannot read or pass on ends the connection
// with 400 or 501; nothing of the request reaches the upstream, nor do the
// bytes after its head as a request of their own.
TEST(Framing, TransferCodingsOtherThanChunkedAloneAreRefused) {
  RawUpstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Rig rig(up.url());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* coding;
    const char* status;
  };
  for (const Case& c : {Case{"chunked, identity", "HTTP/1.1 400"}, Case{"xchunked", "HTTP/1.1 400"},
                        Case{"gzip, chunked", "HTTP/1.1 501"}, Case{"chunked, chunked", "HTTP/1.1 400"}}) {
    for (const auto& [port, path] : std::vector<std::pair<int, std::string>>{
             {rig.front->Port(), "/x"}, {rig.front->Port(), "/worker/fwd"}, {rig.plain->Port(), "/body"}}) {
      const std::string req =
          "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.coding + "\r\n\r\n" + smuggled;
      const std::string got = RawTalk(port, req);
      EXPECT_TRUE(StatusLine(got).starts_with(c.status))
          << c.coding << " " << path << ": " << StatusLine(got);
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.coding << ": one answer only: " << got;
    }
  }
  EXPECT_EQ(up.requests(), 0);
  EXPECT_TRUE(
      StatusLine(RawTalk(rig.front->Port(), "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
          .starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace varnel::net
