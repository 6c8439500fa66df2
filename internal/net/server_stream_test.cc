/*
 * Runs a real server on a loopback port and drives it with a client, once with the router passed
 * in directly and once behind a handler that calls Serve. The test thread pushes numbers into a
 * queue, the streaming handler pops them and writes one event for each, and the client reads them
 * back. Closing the client's stream must then end the handler's context, which the handler reports
 * through a latch.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/queue.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

// A streamed route sends each piece as it is written, and its request's
// context ends when the client goes away; whole-answer routes see the
// server's context. Served directly and through a front handler alike.
TEST(ServerStream, PiecesFlowAndTheContextEndsWithThePeer) {
  for (bool front : {false, true}) {
    // Declared before the router and server because the handler captures both by reference, and
    // locals are destroyed in reverse order.
    Latch peer_gone;
    Queue<int> next(4);
    Router r;
    r.HandleStream("GET", "/events", [&](const ServerRequest& req, ResponseWriter& w) {
      ASSERT_TRUE(w.Head(200, {{"Content-Type", "text/event-stream"}}));
      for (;;) {
        auto n = next.Pop(req.context);
        if (!n) break;
        if (!w.Write("data: " + std::to_string(*n) + "\n\n")) break;
      }
      // A failed write also leaves the loop, so this wait makes the latch prove that the context
      // itself ended.
      req.context.Wait();
      peer_gone.Close();
    });
    r.Handle("GET", "/whole", [](const ServerRequest& req) {
      return ServerResponse{.body = req.context.Done() ? "done" : "live"};
    });
    auto shared = std::make_shared<Router>(std::move(r));
    auto srv = front ? HttpServer::Listen("127.0.0.1", 0,
                                          [shared](Exchange& ex) {
                                            ex.Serve(*shared, 1024, {{"X-Extra", "1"}});
                                          })
                     : HttpServer::Listen("127.0.0.1", 0, *shared);
    ASSERT_TRUE(srv);
    const std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());
    HttpClient client;
    auto whole = client.Do(Context::Background(), {.method = "GET", .url = base + "/whole"});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "live");
    auto wrong = client.Do(Context::Background(), {.method = "POST", .url = base + "/events"});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 405);

    auto s = client.Open(Context::Background(), {.method = "GET", .url = base + "/events"});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->status(), 200);
    EXPECT_EQ(HeaderValue((*s)->headers(), "Content-Type"), "text/event-stream");
    if (front) {
      EXPECT_EQ(HeaderValue((*s)->headers(), "X-Extra"), "1");
    }
    // The second number is pushed only after the first event has arrived, so an answer held back
    // until the handler returns would never pass.
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(next.TryPush(i));
      std::string got;
      // One event is 9 bytes: "data: " is 6, the digit 1 and the two newlines 2. A read may return
      // only part of it.
      while (got.size() < 9) {
        auto piece = (*s)->Read();
        ASSERT_TRUE(piece && !piece->empty());
        got += *piece;
      }
      EXPECT_EQ(got, "data: " + std::to_string(i) + "\n\n");
    }
    (*s)->Close();
    s->reset();
    ScopedContext limit(WithTimeout(Context::Background(), seconds(30)));
    EXPECT_TRUE(peer_gone.Wait(limit)) << "front=" << front;
    (*srv)->Shutdown(seconds(1));
  }
}

}  // namespace
}  // namespace varnel::net
