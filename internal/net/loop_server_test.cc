#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "internal/net/peer_test.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"
#include "internal/net/upstream_test.h"

namespace varnel::net {
namespace {

// Forwards to one upstream; what its hooks and its blocking work saw is
// kept in `seen`.
class Seen {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(what));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

class ToUpstream final : public Forwarding {
 public:
  ToUpstream(std::string upstream, Seen* seen, Duration work)
      : upstream_(std::move(upstream)), seen_(seen), work_(work) {}
  void Rewrite(OutRequest& out) override {
    out.upstream = upstream_;
    loop_ = std::this_thread::get_id();
    if (seen_ != nullptr) left_ = true;
  }
  Status Modify(InAnswer& a) override {
    if (seen_ != nullptr) seen_->Add(done_ ? "modify after the work" : "modify before the work");
    a.headers.emplace_back("X-Loop", "yes");
    return OkStatus();
  }
  std::optional<ServerResponse> Unreachable(const Error& err, bool) override {
    return ServerResponse{.status = 502, .body = err.message()};
  }
  std::function<void()> TakeBlocking() override {
    if (!left_) return nullptr;
    left_ = false;
    return [this] {
      seen_->Add(std::this_thread::get_id() == loop_ ? "work on the loop" : "work off the loop");
      std::this_thread::sleep_for(work_);
      done_ = true;
    };
  }

 private:
  const std::string upstream_;
  Seen* const seen_;
  const Duration work_;
  std::thread::id loop_;
  bool left_ = false;
  std::atomic<bool> done_{false};
};

// An upstream whose /slow answers once released; /fast at once.
struct SlowUpstream {
  SlowUpstream() {
    Router r;
    r.Handle("GET", "/slow", [this](const ServerRequest&) {
      released.get_future().wait();  // set_value once: one slow request per rig
      return ServerResponse{.body = "slow"};
    });
    r.Handle("GET", "/fast", [](const ServerRequest&) { return ServerResponse{.body = "fast"}; });
    r.Handle("POST", "/echo", [](const ServerRequest& req) { return ServerResponse{.body = req.body}; });
    srv = std::move(*HttpServer::Listen("127.0.0.1", 0, std::move(r), ServerOptions{.max_body = 1 << 20}));
  }
  std::promise<void> released;
  std::unique_ptr<HttpServer> srv;
};

// A front server: /here answered on the loop, /worker left to the worker
// (which says whether it runs on a loop's thread), the rest forwarded.
struct Front {
  explicit Front(std::string upstream, Seen* seen = nullptr, Duration work = {}) {
    auto on_loop = [this, upstream, seen, work](LoopExchange& ex) {
      {
        std::lock_guard lock(mu);
        loop_threads.insert(std::this_thread::get_id());
      }
      const std::string& path = ex.Request().path;
      if (path == "/here") return ex.Respond(ServerResponse{.body = "here " + ex.Request().query});
      if (path == "/worker") return;
      ex.Forward(proxy, std::make_unique<ToUpstream>(upstream, seen, work));
    };
    auto on_worker = [this](Exchange& ex) {
      std::lock_guard lock(mu);
      const bool loop = loop_threads.contains(std::this_thread::get_id());
      ex.Respond(ServerResponse{.body = loop ? "worker on a loop" : "worker"});
    };
    srv = std::move(*HttpServer::Listen("127.0.0.1", 0, on_loop, on_worker));
  }
  std::string url(const std::string& path) const { return "http://" + srv->Addr() + path; }

  ReverseProxy proxy;
  std::mutex mu;
  std::set<std::thread::id> loop_threads;
  std::unique_ptr<HttpServer> srv;
};

// The body of a GET through the front, or "failed" and why.
std::string get(const Front& front, const std::string& path) {
  HttpClient http;
  auto r = http.Do(Context::Background(), {.method = "GET", .url = front.url(path)});
  return r ? r->body : "failed: " + r.error().message();
}

// A GET through the front on a thread of its own.
std::future<std::string> getAside(const Front& front, const std::string& path) {
  return std::async(std::launch::async, [&front, path] { return get(front, path); });
}

using testpeer::Raw;

int port(const HttpServer& s) { return s.Port(); }

int threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(LoopServer, AnswersForwardsAndLeavesRequestsInTheOrderTheyCame) {
  SlowUpstream up;
  Front front("http://" + up.srv->Addr());
  // Pipelined on one connection: each kind of answer, in order, the one
  // left to the worker last (the connection stays with the worker).
  Raw c(port(*front.srv));
  ASSERT_TRUE(
      c.Send("GET /here?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
             "GET /here?2 HTTP/1.1\r\nHost: x\r\n\r\nGET /worker HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /here?3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"here 1", "fast", "hello", "here 2", "worker", "worker"})
    EXPECT_EQ(c.Body(), want);

  // A body of several pieces, and an upstream that cannot be reached.
  HttpClient http;
  auto res = http.Do(Context::Background(),
                     {.method = "POST", .url = front.url("/echo"), .body = std::string(200 << 10, 'b')});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body.size(), 200u << 10);
  EXPECT_EQ(HeaderValue(res->headers, "X-Loop"), "yes");
  Front gone("http://127.0.0.1:1");
  res = http.Do(Context::Background(), {.method = "GET", .url = gone.url("/x")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 502);
}

TEST(LoopServer, EachRequestOfAConnectionShowsItsOwnTargetAndFields) {
  // The path decoded, the query as sent, and the fields of this request
  // alone, whatever the connection's requests before it had.
  auto srv = std::move(*HttpServer::Listen(
      "127.0.0.1", 0,
      [](LoopExchange& ex) {
        const ServerRequest& req = ex.Request();
        std::string body = req.method + "|" + req.path + "|" + req.query + "|";
        for (const auto& [k, v] : req.headers) body += k + "=" + v + ";";
        ex.Respond(ServerResponse{.body = body});
      },
      [](Exchange& ex) { ex.Respond(ServerResponse{.status = 500}); }));
  struct Case {
    std::string request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET /a/b.c?x=1&y=?z HTTP/1.1\r\nHost: h\r\nX-One: 1\r\n\r\n", "GET|/a/b.c|x=1&y=?z|Host=h;X-One=1;"},
      {"DELETE /a%20b/c?q=%20 HTTP/1.1\r\nHost: h\r\n\r\n", "DELETE|/a b/c|q=%20|Host=h;"},
      {"GET //x/~y@z:1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET|//x/~y@z:1||Host=h;"},
      {"GET /p? HTTP/1.1\r\nHost: h\r\n\r\n", "GET|/p||Host=h;"},
      {"GET /q?a%2Fb HTTP/1.1\r\nX-Two: 2\r\nHost: h\r\n\r\n", "GET|/q|a%2Fb|X-Two=2;Host=h;"},
  };
  Raw c(port(*srv));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    ASSERT_TRUE(c.Send(k.request));
    EXPECT_EQ(c.Body(), k.want);
  }
}

TEST(LoopServer, ASlowUpstreamHoldsOnlyItsOwnConnection) {
  SlowUpstream up;
  Front front("http://" + up.srv->Addr());
  auto slow = getAside(front, "/slow");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get(front, "/fast"), "fast");
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  up.released.set_value();
  EXPECT_EQ(slow.get(), "slow");
}

TEST(LoopServer, BlockingWorkRunsOffTheLoopBeforeTheRequestGoesOn) {
  SlowUpstream up;
  Seen seen;
  Front front("http://" + up.srv->Addr(), &seen, milliseconds(300));
  auto held = getAside(front, "/fast");
  // Meanwhile the loops answer others.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(front, "/here"), "here ");
  EXPECT_EQ(held.get(), "fast");
  EXPECT_EQ(seen.All(), (std::vector<std::string>{"work off the loop", "modify after the work"}));
}

TEST(LoopServer, ShutdownLetsAProxiedRequestFinishWithinItsGraceAndEndsItAfter) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "released within the grace" : "never released");
    SlowUpstream up;
    Front front("http://" + up.srv->Addr());
    auto slow = getAside(front, "/slow");
    Raw idle(port(*front.srv));
    ASSERT_TRUE(idle.Send("GET /here HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(idle.Body(), "here ");
    std::this_thread::sleep_for(milliseconds(100));  // the slow request is upstream now
    std::thread release;
    if (in_time)
      release = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(200));
        up.released.set_value();
      });
    const auto start = std::chrono::steady_clock::now();
    front.srv->Shutdown(in_time ? seconds(10) : milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    EXPECT_EQ(idle.Body(), "") << "an idle connection ends at once";
    EXPECT_EQ(slow.get().substr(0, 4), in_time ? "slow" : "fail");
    if (release.joinable()) release.join();
    if (!in_time) up.released.set_value();
  }
}

TEST(LoopServer, KeepAliveProxiedConnectionsCostTheLoopsNotAThreadEach) {
  // The upstream answers on its loops too, so neither side adds a thread
  // per connection.
  auto upstream = std::move(*HttpServer::Listen(
      "127.0.0.1", 0, [](LoopExchange& ex) { ex.Respond(ServerResponse{.body = "up"}); },
      [](Exchange& ex) { ex.Respond(ServerResponse{.status = 500}); }));
  Front front("http://" + upstream->Addr());
  const int before = threads();
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(std::make_unique<Raw>(port(*front.srv)));
    ASSERT_TRUE(conns.back()->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& c : conns) ASSERT_EQ(c->Body(), "up");
    for (auto& c : conns) ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& c : conns) ASSERT_EQ(c->Body(), "up");
  const int added = threads() - before;
  // Each server's accepting thread, reactor and loops (four at most), and
  // the servers' blocking hand-overs: far fewer than 64.
  EXPECT_LE(added, 2 * (1 + 2 + 4) + 2) << "threads added at 64 connections";
}

// A client that hangs up while its request waits on a silent upstream
// ends the upstream's connection and its own on the loop too.
TEST(LoopServer, AClientThatHangsUpWhileItsRequestWaitsEndsTheUpstreamConnection) {
  testpeer::ScriptedUpstream up;
  Front front(up.URL());
  testpeer::HangUpsEndTheirUpstreamConnections(port(*front.srv), up);
}

TEST(LoopServer, ASlowAnswerToAClientThatStaysArrivesWhole) {
  testpeer::ScriptedUpstream up;
  Front front(up.URL());
  testpeer::SlowAnswersArriveWhole(port(*front.srv), up);
}

}  // namespace
}  // namespace varnel::net
