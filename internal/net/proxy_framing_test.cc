// The reverse proxy writes the framing of what it sends itself and passes
// each piece on as it comes, on both of its paths (the loop's and the
// worker's): no Connection field takes a message's length away, a stream
// reaches the client event by event, and a client that runs far ahead or
// stops reading lets its upstream go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "testing/no_descriptors.h"
#include "testing/raw_hub.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

using testing::RawClient;
using testing::RawHub;
using testing::SocketsTo;
using testing::WaitUntil;

// Forwards to the upstream, without the worker's "/w" prefix.
class To final : public Forwarding {
 public:
  explicit To(std::string upstream) : upstream_(std::move(upstream)) {}
  void Rewrite(OutRequest& out) override {
    out.upstream = upstream_;
    if (out.target.starts_with("/w/")) out.target.erase(0, 2);
  }
  std::optional<ServerResponse> Unreachable(const Error& err, bool) override {
    const char* why = Is(err, kErrClosedUnanswered) ? "closed unanswered: " : "";
    return ServerResponse{.status = 502, .body = why + err.message()};
  }

 private:
  const std::string upstream_;
};

// A front server over `upstream` that forwards on its loops, but the
// paths under /w/ and upgrades, which its workers forward.
struct Rig {
  explicit Rig(const std::string& upstream, ServerOptions o = {}, ReverseProxy::Options kept = {})
      : proxy(kept) {
    auto on_loop = [this, upstream](LoopExchange& ex) {
      if (ex.Request().path.starts_with("/w/")) return;
      ex.Forward(proxy, std::make_unique<To>(upstream));
    };
    auto on_worker = [this, upstream](Exchange& ex) {
      To f(upstream);
      ex.Forward(proxy, f);
    };
    front = std::move(*HttpServer::Listen("127.0.0.1", 0, on_loop, on_worker, o));
  }
  ReverseProxy proxy;
  std::unique_ptr<HttpServer> front;
};

// The two paths, as a prefix of the request's path.
const std::vector<std::string> kPaths = {"", "/w"};

std::string status(const RawClient::Answer& a) { return a.head.substr(0, a.head.find("\r\n")); }

// A Connection field that names the length or the coding of a request's
// body removes nothing: the upstream reads the body as the body, not as a
// request of its own, and the request that follows on the connection gets
// its own answer. The same for an answer's length.
TEST(ProxyFraming, AConnectionFieldTakesNoLengthAway) {
  RawHub hub;
  Rig rig(hub.url());
  const std::string smuggled = "GET /evil HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields_and_body;
  };
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  const std::vector<Case> cases = {
      {"Content-Length", "Connection: Content-Length\r\nContent-Length: " + std::to_string(smuggled.size()) +
                             "\r\n\r\n" + smuggled},
      {"Transfer-Encoding", "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n"},
      {"both, in a list", "Connection: keep-alive, Content-Length, Transfer-Encoding\r\nContent-Length: " +
                              std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
  };
  for (const std::string& p : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(p + " " + c.name);
      RawClient client(rig.front->Port());
      ASSERT_TRUE(client.Send("POST " + p + "/echo HTTP/1.1\r\nHost: x\r\n" + c.fields_and_body));
      ASSERT_TRUE(client.Send("GET " + p + "/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(client.Next().body, smuggled);
      EXPECT_EQ(client.Next().body, "/ok");
      // A new client, perhaps on the same upstream connection.
      RawClient next(rig.front->Port());
      ASSERT_TRUE(next.Send("GET " + p + "/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(next.Next().body, "/ok");
    }
    RawClient client(rig.front->Port());
    ASSERT_TRUE(client.Send("GET " + p + "/conn-cl HTTP/1.1\r\nHost: x\r\n\r\nGET " + p +
                            "/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawClient::Answer framed = client.Next();
    EXPECT_NE(framed.head.find("Content-Length: 2\r\n"), std::string::npos) << framed.head;
    EXPECT_EQ(framed.body, "ok");
    EXPECT_EQ(client.Next().body, "/ok");
    // A 204 carries no length field, whatever the hub sent.
    ASSERT_TRUE(client.Send("GET " + p + "/no-content HTTP/1.1\r\nHost: x\r\n\r\nGET " + p +
                            "/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawClient::Answer none = client.Next();
    EXPECT_TRUE(none.head.starts_with("HTTP/1.1 204")) << none.head;
    EXPECT_EQ(none.head.find("Content-Length"), std::string::npos) << none.head;
    EXPECT_EQ(client.Next().body, "/ok");
  }
  EXPECT_EQ(hub.Count("/evil"), 0);
}

// Requests whose framing is the client's fault are refused with 400 and
// reach no upstream; a list of one length is sent as the one value.
TEST(ProxyFraming, RequestsAreFramedFromWhatWasParsed) {
  struct Case {
    const char* name;
    std::string request;  // after the method and path
    const char* status;
    const char* upstream_saw;  // in the head the upstream got; "" when none came
  };
  const std::vector<Case> cases = {
      {"a list of equal lengths",
       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3, 3\r\n\r\nabc", "HTTP/1.1 200",
       "\r\nContent-Length: 3\r\n"},
      {"two equal lengths",
       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200", "\r\nContent-Length: 3\r\n"},
      {"differing lengths", " HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", "HTTP/1.1 400", ""},
      {"a length and chunks",
       " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400", ""},
      {"HTTP/1.0 with a transfer coding",
       " HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400", ""},
      {"a chunk size that is no number",
       " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400",
       ""},
  };
  for (const std::string& p : kPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(p + ": " + c.name);
      RawHub hub;
      Rig rig(hub.url());
      const std::string got = testing::RawTalk(rig.front->Port(), "POST " + p + "/echo" + c.request);
      EXPECT_TRUE(testing::StatusLine(got).starts_with(c.status)) << testing::StatusLine(got);
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << got;
      const auto seen = hub.Requests();
      if (std::string(c.upstream_saw).empty()) {
        EXPECT_TRUE(seen.empty()) << seen.front().head;
      } else {
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].head.find(c.upstream_saw), std::string::npos) << seen[0].head;
        EXPECT_EQ(seen[0].body, "abc");
      }
    }
  }
}

// An upstream that sends interim answers without end is the proxy's 502,
// not a wait on them.
TEST(ProxyFraming, InterimAnswersWithoutEndAreThe502) {
  RawHub hub;
  Rig rig(hub.url());
  for (const std::string& p : kPaths) {
    RawClient client(rig.front->Port());
    ASSERT_TRUE(client.Send("GET " + p + "/continue HTTP/1.1\r\nHost: x\r\n\r\n"));
    const RawClient::Answer a = client.Next();
    EXPECT_EQ(status(a), "HTTP/1.1 502 Bad Gateway") << p;
    EXPECT_NE(a.body.find("interim answers"), std::string::npos) << a.body;
  }
  EXPECT_TRUE(WaitUntil([&] { return hub.Held() == 0; }));
}

// An event stream reaches the client event by event: the head and the
// first event while the upstream holds back the second.
TEST(ProxyFraming, AStreamReachesTheClientAsItComes) {
  RawHub hub;
  Rig rig(hub.url());
  for (const std::string& p : kPaths) {
    SCOPED_TRACE(p);
    RawClient client(rig.front->Port());
    ASSERT_TRUE(client.Send("GET " + p + "/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("data: event 1\n\n")) << client.in();
    EXPECT_NE(client.in().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(client.in().find("event 2"), std::string::npos);
    hub.Release();
    ASSERT_TRUE(client.ReadUntil("data: event 2\n\n")) << client.in();
    hub.Release();
    EXPECT_TRUE(client.ReadUntil("data: event 3\n\n\r\n0\r\n\r\n")) << client.in();
  }
}

// A client that sends more than the proxy reads ahead while its request
// waits, then hangs up, lets the upstream connection go: after a request,
// and after an upgrade the upstream has not answered.
TEST(ProxyFraming, AClientFarAheadOfItsAnswerLetsTheUpstreamGo) {
  RawHub hub;
  Rig rig(hub.url());
  std::string ahead;
  while (ahead.size() < (70 << 10)) ahead += "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a request", "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a request on a worker", "GET /w/silent HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an upgrade",
       "GET /silent HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    const int asked = hub.Count("/silent");
    {
      RawClient client(rig.front->Port());
      ASSERT_TRUE(client.Send(request));
      ASSERT_TRUE(WaitUntil([&] { return hub.Count("/silent") == asked + 1; }));
      (void)client.Send(ahead);  // the proxy may end it before all is sent
    }
    EXPECT_TRUE(WaitUntil([&] { return hub.Held() == 0 && hub.Open() == 0; }))
        << hub.Held() << " held, " << hub.Open() << " open";
  }
  EXPECT_EQ(hub.Count("/next"), 0);
}

// A client that takes no byte of its answer for the send limit is dropped
// with its upstream connection; one that reads slowly but keeps reading
// gets all of it.
TEST(ProxyFraming, AClientThatDoesNotReadIsDroppedOneThatReadsSlowlyIsNot) {
  for (const std::string& p : kPaths) {
    SCOPED_TRACE(p);
    RawHub hub;
    Rig rig(hub.url(), ServerOptions{.send_timeout = seconds(1)});
    {
      RawClient stuck(rig.front->Port(), true);
      ASSERT_TRUE(stuck.Send("GET " + p + "/big?n=50000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(WaitUntil([&] { return hub.Count("/big") > 0 && hub.Held() == 0 && hub.Open() == 0; }))
          << hub.Held() << " held, " << hub.Open() << " open";
    }
    constexpr size_t kBody = 2 << 20;
    RawClient slow(rig.front->Port(), true);
    ASSERT_TRUE(slow.Send("GET " + p + "/big?n=" + std::to_string(kBody) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t got = 0;
    // A reader that paces itself, well within the limit between reads.
    for (size_t n; got < kBody && (n = slow.Take(64 << 10)) > 0; got += n)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(got, kBody) << "the slow reader was cut";
  }
}

// A reader that takes 64 KiB at a time at a steady rate far below what the
// proxy writes keeps one write of the proxy's waiting for several limits:
// the kernel calls the socket writable only once its send queue has
// drained to about two thirds of a buffer that grows to a few MiB. It
// reads all along and gets the whole answer, on both paths.
TEST(ProxyFraming, AReaderThatKeepsTakingIsNeverCut) {
  constexpr Duration kLimit = milliseconds(300);
  constexpr size_t kBody = 6 << 20;
  for (const std::string& p : kPaths) {
    SCOPED_TRACE(p);
    RawHub hub;
    Rig rig(hub.url(), ServerOptions{.send_timeout = kLimit});
    RawClient reader(rig.front->Port());
    ASSERT_TRUE(reader.Send("GET " + p + "/big?n=" + std::to_string(kBody) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    size_t got = 0;
    for (size_t n; got < kBody && (n = reader.Take(64 << 10)) > 0; got += n)
      std::this_thread::sleep_for(kLimit / 10);
    EXPECT_GE(got, kBody) << "the reader was cut";
  }
}

// With the send limit short, an event stream whose hub says nothing for
// several limits, and a websocket nobody writes to for as long, stay: the
// limit bounds writes that wait on a client, not a quiet answer.
TEST(ProxyFraming, QuietStreamsAndWebsocketsOutliveTheSendLimit) {
  constexpr Duration kLimit = milliseconds(200);
  RawHub hub;
  Rig rig(hub.url(), ServerOptions{.send_timeout = kLimit});
  for (const std::string& p : kPaths) {
    SCOPED_TRACE(p);
    RawClient client(rig.front->Port());
    ASSERT_TRUE(client.Send("GET " + p + "/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("data: event 1\n\n")) << client.in();
    std::this_thread::sleep_for(kLimit * 5);  // the quiet being tried
    hub.Release();
    EXPECT_TRUE(client.ReadUntil("data: event 2\n\n")) << client.in();
    hub.Release();
    EXPECT_TRUE(client.ReadUntil("data: event 3\n\n\r\n0\r\n\r\n")) << client.in();
  }

  Router r;
  r.HandleWebSocket("/ws", [](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
    while (auto m = ws->Read(Context::Background()))
      if (!ws->WriteText(Context::Background(), "echo " + m->data)) return;
  });
  auto up = HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(up);
  Rig ws_rig("http://" + (*up)->Addr(), ServerOptions{.send_timeout = kLimit});
  auto ws =
      DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(ws_rig.front->Port()) + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(Context::Background(), "one"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "echo one");
  std::this_thread::sleep_for(kLimit * 5);  // the quiet being tried
  ASSERT_TRUE((*ws)->WriteText(Context::Background(), "two"));
  m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m) << "the websocket was cut";
  EXPECT_EQ(m->data, "echo two");
}

// After a burst of requests, the connections the proxy keeps to the hub go
// with no request to take them, on both paths: at once when the hub closes
// them (a hub that lets idle connections go), and at their idle time.
TEST(ProxyFraming, KeptHubConnectionsGoWhenTheHubClosesThemOrTheirTimeIsUp) {
  constexpr int kBurst = 12;
  struct Case {
    const char* name;
    Duration idle_time;
    bool hub_closes;
  };
  const std::vector<Case> cases = {
      {"the hub closes them", seconds(90), true},
      {"their idle time passes", milliseconds(300), false},
  };
  for (const Case& k : cases) {
    for (const std::string& p : kPaths) {
      SCOPED_TRACE(std::string(k.name) + " " + p);
      RawHub hub;
      Rig rig(hub.url(), {}, ReverseProxy::Options{.idle_time = k.idle_time});
      // Held at once, so each has a hub connection of its own.
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < kBurst; ++i) {
        clients.push_back(std::make_unique<RawClient>(rig.front->Port()));
        ASSERT_TRUE(clients.back()->Send("GET " + p + "/events HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      ASSERT_TRUE(testing::EndBurst(hub, clients)) << hub.Held() << " held";
      EXPECT_EQ(hub.Open(), kBurst) << "kept for the next requests";
      if (k.hub_closes) {
        hub.EndIdle();
        EXPECT_TRUE(WaitUntil([&] { return hub.Open() == 0 && SocketsTo(hub.port(), "08") == 0; }))
            << SocketsTo(hub.port(), "08") << " sockets the hub closed";
      } else {
        EXPECT_TRUE(WaitUntil([&] { return hub.Open() == 0; })) << hub.Open() << " kept";
      }
      EXPECT_EQ(rig.proxy.Idle(), 0u);
      // The next request dials again.
      EXPECT_EQ(testing::RawTalk(rig.front->Port(),
                                 "GET " + p + "/ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    .ends_with("/ok"),
                true);
    }
  }
}

// A request that takes a kept upstream connection, on both paths: the
// upstream read it and dropped the connection unanswered, or had put the
// connection out of step with an answer nobody asked for. Only a request
// that asks for nothing to change goes again on a new connection; any
// other reaches the upstream once and is the 502 of an upstream that
// closed the connection before it answered, and no answer is ever handed
// to another request.
TEST(ProxyFraming, ARequestTheUpstreamMayHaveReadIsNeverSentTwice) {
  struct Case {
    const char* method;
    const char* body;  // nullptr: none, nor a length
    bool again;        // sent again on a new connection
  };
  const std::vector<Case> cases = {
      {"GET", nullptr, true}, {"HEAD", nullptr, true}, {"OPTIONS", nullptr, true}, {"DELETE", nullptr, false},
      {"POST", "", false},    {"POST", "abc", false},  {"PUT", "abc", false},      {"PATCH", nullptr, false},
  };
  for (const std::string& p : kPaths) {
    RawHub hub;
    Rig rig(hub.url());
    int n = 0;
    // A client's connection with a kept upstream connection behind it.
    auto warm = [&](RawClient& c) {
      const std::string target = "/warm/" + std::to_string(++n);
      EXPECT_TRUE(c.Send("GET " + p + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(c.Next().body, target);
      EXPECT_TRUE(WaitUntil([&] { return hub.Idle() == 1; })) << hub.Idle() << " idle";
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(p + " " + k.method + (k.body != nullptr ? " with a length" : ""));
      // No hub connection is left from the case before: each is ended
      // once it waits for a request.
      ASSERT_TRUE(WaitUntil([&] {
        hub.EndIdle();
        return hub.Open() == 0 && rig.proxy.Idle() == 0;
      }));
      RawClient c(rig.front->Port());
      warm(c);
      const std::string target = "/drop/" + std::to_string(++n);
      std::string req = std::string(k.method) + " " + p + target + " HTTP/1.1\r\nHost: x\r\n";
      if (k.body != nullptr)
        req += "Content-Length: " + std::to_string(std::string_view(k.body).size()) + "\r\n";
      ASSERT_TRUE(c.Send(req + "\r\n" + (k.body != nullptr ? k.body : "")));
      // A HEAD's answer has a length and no body.
      const bool head = std::string_view(k.method) == "HEAD";
      const RawClient::Answer a = head ? RawClient::Answer{.head = c.Head() ? c.in() : ""} : c.Next();
      if (k.again) {
        EXPECT_EQ(status(a), "HTTP/1.1 200 OK");
        if (!head) {
          EXPECT_EQ(a.body, target);
        }
        EXPECT_EQ(hub.Count(target), 2);
      } else {
        EXPECT_EQ(status(a), "HTTP/1.1 502 Bad Gateway");
        EXPECT_TRUE(a.body.starts_with("closed unanswered: ")) << a.body;
        EXPECT_EQ(hub.Count(target), 1);
      }
    }
    SCOPED_TRACE(p + " an answer nobody asked for");
    ASSERT_TRUE(WaitUntil([&] {
      hub.EndIdle();
      return hub.Open() == 0 && rig.proxy.Idle() == 0;
    }));
    RawClient c(rig.front->Port());
    warm(c);
    hub.SendIdle("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
    ASSERT_TRUE(WaitUntil([&] { return testing::BytesWaitingFrom(hub.port()) > 0; }));
    for (int i = 0; i < 2; ++i) {
      const std::string target = "/own/" + std::to_string(++n);
      ASSERT_TRUE(c.Send("GET " + p + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(c.Next().body, target);
    }
  }
}

// Out of descriptors, a dial to the hub fails naming the cause, on both
// paths: the hub's 502 says "Too many open files", not "Operation
// canceled". Run in a child process (see FailureOfDisabledTest).
TEST(ProxyFraming, DISABLED_ADialOutOfDescriptorsNamesTheCause) {
  RawHub hub;
  // Nothing is kept, so the request below dials.
  Rig rig(hub.url(), {}, ReverseProxy::Options{.max_idle = 0});
  for (const std::string& p : kPaths) {
    SCOPED_TRACE(p);
    RawClient client(rig.front->Port());
    ASSERT_TRUE(client.Send("GET " + p + "/ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(client.Body(), "/ok");
    ASSERT_TRUE(WaitUntil([&] { return hub.Open() == 0; }));
    RawClient::Answer refused;
    {
      testing::NoDescriptors none;
      ASSERT_TRUE(none.ok());
      if (client.Send("GET " + p + "/ok HTTP/1.1\r\nHost: x\r\n\r\n")) refused = client.Next();
    }
    EXPECT_EQ(status(refused), "HTTP/1.1 502 Bad Gateway");
    EXPECT_NE(refused.body.find("Too many open files"), std::string::npos) << refused.body;
  }
}

TEST(ProxyFramingLimits, ADialOutOfDescriptorsNamesTheCause) {
  EXPECT_EQ(testing::FailureOfDisabledTest("ProxyFraming.DISABLED_ADialOutOfDescriptorsNamesTheCause"), "");
}

}  // namespace
}  // namespace varnel::net
