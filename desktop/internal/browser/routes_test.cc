/*
 * Drives the browser's HTTP routes end to end, with a real client and server on the loopback
 * address and a recorded shell in place of the window. The fixture binds one Browser's routes to a
 * fresh server, and the tests send requests and then compare the answers with the calls the shell
 * recorded. State carries over inside a test: a tab opened by one request is used by the following
 * ones, so the order of requests matters. The event stream test changes the same Browser both
 * directly and over HTTP and reads each change back from the stream.
 */
#include <thread>

#include <gtest/gtest.h>

#include "desktop/internal/browser/browser.h"
#include "desktop/internal/browser/recorded_test.h"
#include "internal/net/http.h"
#include "internal/net/server.h"

namespace varnel::desktop::browser {
namespace {

// srv_ is declared after b_, so it is destroyed first, while the browser whose routes it serves
// still exists.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Served as the window proxy serves the local API: the body cut past
    // the limit and left to the route to refuse.
    auto r = std::make_shared<net::Router>();
    b_.Routes(*r);
    // Port 0 lets the system choose a free port, read back below for base_. The handler holds the
    // router by shared_ptr, so it outlives SetUp. 64 << 10 is 65,536 bytes, the same limit that
    // Post documents.
    auto s = net::HttpServer::Listen("127.0.0.1", 0, [r](net::Exchange& ex) { ex.Serve(*r, 64 << 10); });
    ASSERT_TRUE(s);
    srv_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(srv_->Port()) + "/desktop/api/browser/";
  }
  net::HttpResponse post(const std::string& route, std::string body,
                         std::string type = "application/json; charset=utf-8") {
    auto r = client_.Do(Context::Background(), {.method = "POST",
                                                .url = base_ + route,
                                                .headers = {{"Content-Type", type}},
                                                .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().message();
    // A failed exchange is recorded by the expectation above and becomes an empty response, so the
    // caller can go on comparing without touching an error result.
    return r ? *r : net::HttpResponse{};
  }
  // The next event's data.
  static std::string event(net::HttpStream& s) {
    // One read may bring half an event or several, so what is left over waits here for the next
    // call. From "data: []\n\ndata: [{" the first call returns "[]" and keeps "data: [{". Being
    // static, the buffer belongs to the thread, not to one stream.
    static thread_local std::string pending;
    for (;;) {
      if (size_t end = pending.find("\n\n"); end != std::string::npos) {
        std::string ev = pending.substr(0, end);
        pending.erase(0, end + 2);
        EXPECT_TRUE(ev.starts_with("data: ")) << ev;
        // Drops the six characters of "data: ".
        return ev.substr(6);
      }
      auto piece = s.Read();
      // An ended, failed or empty read gives a text that none of the expectations match, so a lost
      // event fails the test.
      if (!piece || piece->empty()) return "<ended>";
      pending += *piece;
    }
  }

  std::shared_ptr<RecordedShell> shell_ = std::make_shared<RecordedShell>();
  // The id is fixed, so the cases can name the tab as T1 before it exists. It suits one open tab
  // at a time.
  Browser b_{Options{.shell = shell_, .new_id = [] { return std::string("T1"); }}};
  std::unique_ptr<net::HttpServer> srv_;
  std::string base_;
  net::HttpClient client_;
};

// The cases run in order against one browser: the only successful open creates T1, the later ones
// use it and the last one closes it. The two with id "nope" show that an unknown tab is answered
// before a bad step or address. The first release finds a tab nobody holds and still gets 204, and
// a close from thread b is refused and leaves T1 for thread a.
TEST_F(Routes, BodiesAndAnswers) {
  struct Case {
    std::string route, body, type;
    int status;
    std::string answer;
  } cases[] = {
      {"open", R"({"thread":"a","url":"localhost:3000"})", "text/plain", 400,
       R"({"error":{"message":"The request could not be read."}})"},
      {"open", R"({"thread":"a","url":"localhost:3000"})", "", 400,
       R"({"error":{"message":"The request could not be read."}})"},
      {"open", R"({"thread":"a")", "application/json", 400,
       R"({"error":{"message":"The request could not be read."}})"},
      {"open", R"({"thread":"a","url":")" + std::string(65536, 'x') + R"("})", "application/json", 400,
       R"({"error":{"message":"The request could not be read."}})"},
      {"open", R"({"url":"localhost:3000"})", "application/json", 404,
       R"({"error":{"message":"This tab is closed."}})"},
      {"open", R"({"thread":"a","url":"ftp://x"})", "application/json", 400,
       R"({"error":{"message":"Only http, https and about:blank addresses open here, without a name or password in them."}})"},
      {"open", R"({"thread":"a","url":"localhost:3000","extra":1})", "APPLICATION/JSON; charset=utf-8", 200,
       R"({"id":"T1","thread":"a","url":"http://localhost:3000","title":"","loading":true,"control":"","can_back":false,"can_forward":false})"},
      {"history", R"({"thread":"a","id":"nope","step":5})", "application/json", 404,
       R"({"error":{"message":"This tab is closed."}})"},
      {"go", R"({"thread":"a","id":"nope","url":"ftp://x"})", "application/json", 404,
       R"({"error":{"message":"This tab is closed."}})"},
      {"history", R"({"thread":"a","id":"T1","step":2})", "application/json", 400,
       R"({"error":{"message":"Step is -1, 0 or 1."}})"},
      {"release", R"({"thread":"a","id":"T1"})", "application/json", 204, ""},
      {"history", R"({"thread":"a","id":"T1","step":-1})", "application/json", 204, ""},
      {"release", R"({"thread":"a","id":"T1"})", "application/json", 204, ""},
      {"close", R"({"thread":"b","id":"T1"})", "application/json", 404,
       R"({"error":{"message":"This tab is closed."}})"},
      {"close", R"({"thread":"a","id":"T1"})", "application/json", 204, ""},
  };
  for (const Case& c : cases) {
    net::HttpResponse r = post(c.route, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.substr(0, 60);
    // A JSON answer ends in the line feed that AnswerJSON adds, while a 204 has no body at all.
    EXPECT_EQ(r.body, c.answer.empty() ? "" : c.answer + "\n") << c.route;
    if (!c.answer.empty()) {
      EXPECT_EQ(net::HeaderValue(r.headers, "Content-Type"), "application/json");
    }
  }
  // The exact list also proves what did not happen: neither the refused requests nor the releases
  // reached the shell.
  EXPECT_EQ(shell_->Calls(),
            (std::vector<std::string>{"open T1 http://localhost:3000", "history T1 -1", "close T1"}));
  auto get = client_.Do(Context::Background(), {.method = "GET", .url = base_ + "open"});
  EXPECT_EQ(get->status, 405);
}

TEST_F(Routes, NoWindowAndASlowOpen) {
  shell_->Answer("open",
                 [](const Context&, const std::string&) -> Result<RawJson> { return Fail(kErrNoWindow); });
  net::HttpResponse r = post("open", R"({"thread":"a","url":"about:blank"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":{"message":"Varnel's window is not open on this computer."}})"
                    "\n");
  // A window that never finishes: 400 after 10 s, and no tab is left.
  shell_->Answer("open", [](const Context& ctx, const std::string&) -> Result<RawJson> {
    // Blocks until the route's own time limit ends the context, so this test really takes that
    // long.
    ctx.Wait();
    return Fail(ctx.Err().error());
  });
  r = post("open", R"({"thread":"a","url":"about:blank"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"message":"Context deadline exceeded."}})"
                    "\n");
  // Covers both failed opens above.
  EXPECT_TRUE(b_.Tabs("a").empty());
}

TEST_F(Routes, EventStreamFollowsTheThread) {
  auto none = client_.Do(Context::Background(), {.method = "GET", .url = base_ + "events"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(none->body, R"({"error":{"message":"Which session?"}})"
                        "\n");

  // HEAD gives the stream's headers and ends, where a plain GET would wait on a body that stays
  // open.
  auto head = client_.Do(Context::Background(), {.method = "HEAD", .url = base_ + "events?thread=a"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(net::HeaderValue(head->headers, "Content-Type"), "text/event-stream");
  auto s = client_.Open(Context::Background(), {.method = "GET", .url = base_ + "events?thread=a&thread=b"});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->status(), 200);
  EXPECT_EQ(net::HeaderValue((*s)->headers(), "Content-Type"), "text/event-stream");
  EXPECT_EQ(net::HeaderValue((*s)->headers(), "Cache-Control"), "no-store");
  // The stream begins with the present state. Reading it here also makes sure the stream is
  // listening before the tab is opened.
  EXPECT_EQ(event(**s), "[]");

  ASSERT_TRUE(b_.Open(Context::Background(), "a", "localhost:3000"));
  // Each of these checks takes exactly one event, so an additional event in between would shift
  // the ones after it.
  EXPECT_NE(event(**s).find(R"("id":"T1")"), std::string::npos);
  // An agent holds the tab; the person's "go" takes it before the page
  // moves.
  ASSERT_TRUE(b_.Act(Context::Background(), "a", "T1", [](const Context&) { return OkStatus(); }));
  EXPECT_NE(event(**s).find(R"("control":"agent")"), std::string::npos);
  // Clears the record of the opening, so that the comparison below sees only what "go" sends.
  shell_->Forget();
  net::HttpResponse go = post("go", R"({"thread":"a","id":"T1","url":"localhost:4000"})");
  EXPECT_EQ(go.status, 204);
  EXPECT_NE(event(**s).find(R"("control":"person")"), std::string::npos);
  EXPECT_EQ(shell_->Calls(), (std::vector<std::string>{R"(Page.navigate {"url":"http://localhost:4000"})"}));
  EXPECT_EQ(post("release", R"({"thread":"a","id":"T1"})").status, 204);
  EXPECT_NE(event(**s).find(R"("control":"")"), std::string::npos);
  (*s)->Close();
  s->reset();
}

}  // namespace
}  // namespace varnel::desktop::browser
