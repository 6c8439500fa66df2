// End-to-end tests of the built varnel-core's window proxy against hostile
// local clients, on a plain-http hub (the window's loops forward) and
// through an https hub (its workers do): the proxy writes the framing of
// what it sends itself, passes a stream on as it comes, and lets go of a
// hub connection whose client ran far ahead, went away or stopped reading.
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core_binary_test.h"
#include "desktop/core_hub_test.h"
#include "testing/raw_hub.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using corebin::capLimit;
using corebin::countOf;
using corebin::Home;
using corebin::Idle;
using corebin::socketsOf;
using corehub::alive;
using corehub::DevFile;
using corehub::HubCore;
using corehub::portOf;
using corehub::windowRequest;
using testing::RawClient;
using testing::RawHub;
using testing::RawTalk;
using testing::StatusLine;
using testing::WaitUntil;

// A core whose hub is a RawHub, reached over plain http or through a TLS
// front. Not ok() when the front cannot be had (no Node or openssl).
struct Proxied {
  explicit Proxied(bool https) {
    if (https) {
      tls = std::make_unique<corehub::TlsHub>(hub.port());
      if (!tls->ok()) return;
      hubbed = std::make_unique<HubCore>(home, tls->url, tls->env());
    } else {
      hubbed = std::make_unique<HubCore>(home, hub.url());
    }
    dev = hubbed->started();
  }
  bool ok() const { return dev.has_value(); }
  pid_t pid() const { return hubbed->core->proc->Pid(); }
  int port() const { return portOf(dev->origin); }
  // The head of a request to the window's port with the window's Host and
  // nothing else of the window's.
  std::string head(const std::string& method_path, const std::string& version = "HTTP/1.1") const {
    return method_path + " " + version + "\r\nHost: " + dev->origin.substr(7) + "\r\n";
  }
  void stop() {
    ASSERT_EQ(::kill(pid(), SIGTERM), 0);
    EXPECT_EQ(hubbed->core->exit(seconds(20)), 0) << hubbed->core->log();
  }

  RawHub hub;
  Home home;
  std::unique_ptr<corehub::TlsHub> tls;
  std::unique_ptr<HubCore> hubbed;
  std::optional<DevFile> dev;
};

#define PROXIED(name, https)                                                                  \
  Proxied name(https);                                                                        \
  if ((https) && !name.tls->ok()) GTEST_SKIP() << "Node or openssl is missing: no https hub"; \
  ASSERT_TRUE(name.ok()) << name.hubbed->core->log()

// The CPU time the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoll(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class CoreProxy : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Hubs, CoreProxy, ::testing::Values(false, true),
                         [](const auto& hub) { return hub.param ? "Https" : "Http"; });

// A Connection field that names the body's length or coding takes nothing
// away: the hub reads one request, and what follows on the connection
// gets its own answer; a hub answer whose Connection field names its
// length reaches the client framed. Requests the proxy cannot frame are
// refused, a list of one length goes as the one value, and a hub that
// sends interim answers without end is the proxy's 502 at little cost.
TEST_P(CoreProxy, FramingIsTheProxysOwn) {
  PROXIED(p, GetParam());
  const std::string smuggled = "GET /api/v1/evil HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  for (const std::string& fields : {"Connection: Content-Length\r\nContent-Length: " +
                                        std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
                                    "Connection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(fields.substr(0, fields.find("\r\n")));
    RawClient c(p.port());
    ASSERT_TRUE(c.Send(p.head("POST /api/v1/echo") + fields + p.head("GET /api/v1/ok") + "\r\n"));
    EXPECT_EQ(c.Next().body, smuggled);
    EXPECT_EQ(c.Next().body, "/api/v1/ok");
    for (int i = 0; i < 4; ++i) {  // other clients, on whichever hub connection is kept
      RawClient next(p.port());
      ASSERT_TRUE(next.Send(p.head("GET /api/v1/ok") + "\r\n"));
      EXPECT_EQ(next.Next().body, "/api/v1/ok");
    }
  }
  {
    RawClient c(p.port());
    ASSERT_TRUE(c.Send(p.head("GET /api/v1/conn-cl") + "\r\n" + p.head("GET /api/v1/ok") + "\r\n"));
    const auto [head, body] = c.Next();
    EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(c.Next().body, "/api/v1/ok");
  }
  EXPECT_EQ(p.hub.Count("/api/v1/evil"), 0);

  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"a list of equal lengths", p.head("POST /api/v1/echo") + "Content-Length: 3, 3\r\n\r\nabc",
       "HTTP/1.1 200"},
      {"HTTP/1.0 with a transfer coding",
       p.head("POST /api/v1/refused", "HTTP/1.0") + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"a chunk size that is no number",
       p.head("POST /api/v1/refused") + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400"},
      {"interim answers without end", p.head("GET /api/v1/continue") + "\r\n", "HTTP/1.1 502"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const double cpu = cpuSeconds(p.pid());
    const std::string got =
        RawTalk(p.port(), k.request.substr(0, k.request.find("\r\n") + 2) + "Connection: close\r\n" +
                              k.request.substr(k.request.find("\r\n") + 2));
    EXPECT_TRUE(StatusLine(got).starts_with(k.status)) << StatusLine(got);
    EXPECT_LT(cpuSeconds(p.pid()) - cpu, 2.0) << "CPU seconds for one request";
  }
  const auto seen = p.hub.Requests();
  for (const auto& r : seen) {
    EXPECT_FALSE(r.target.ends_with("/refused")) << "a refused request reached the hub";
    if (r.target == "/api/v1/echo" && r.body == "abc") {
      EXPECT_NE(r.head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << r.head;
    }
  }
  const std::string log = p.hubbed->core->log();
  EXPECT_NE(log.find("a window request was refused for its own form"), std::string::npos) << log;
  EXPECT_EQ(windowRequest(*p.dev), 200);
  p.stop();
}

// An event stream of the hub reaches the window event by event: the head
// and the first event while the hub holds back the second.
TEST_P(CoreProxy, AnEventStreamReachesTheClientAsItComes) {
  PROXIED(p, GetParam());
  RawClient c(p.port());
  ASSERT_TRUE(c.Send(p.head("GET /api/v1/events") + "\r\n"));
  ASSERT_TRUE(c.ReadUntil("data: event 1\n\n")) << c.in();
  EXPECT_EQ(c.in().find("event 2"), std::string::npos);
  p.hub.Release();
  ASSERT_TRUE(c.ReadUntil("data: event 2\n\n")) << c.in();
  EXPECT_EQ(c.in().find("event 3"), std::string::npos);
  p.hub.Release();
  EXPECT_TRUE(c.ReadUntil("data: event 3\n\n\r\n0\r\n\r\n")) << c.in();
  p.stop();
}

// At macOS's 256 open files, 300 clients each send a request the hub never
// answers, then more than the proxy reads ahead, then hang up: every hub
// connection ends, the descriptors come back, and the window is answered.
// The same when the request is an upgrade.
TEST_P(CoreProxy, ClientsFarAheadThatHangUpLetTheHubGo) {
  PROXIED(p, GetParam());
  EXPECT_EQ(windowRequest(*p.dev), 200);
  const size_t idle = socketsOf(p.pid()).size();
  ASSERT_TRUE(capLimit(p.pid(), RLIMIT_NOFILE, 256));
  std::string ahead;
  while (ahead.size() < (70 << 10)) ahead += "GET /api/v1/next HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const std::string& extra : {std::string(), upgrade}) {
    SCOPED_TRACE(extra.empty() ? "requests" : "upgrades");
    {
      Idle clients(p.port(), 300, p.head("GET /api/v1/silent") + extra + "\r\n" + ahead);
      EXPECT_TRUE(WaitUntil([&] { return p.hub.Count("/api/v1/silent") > 0; }));
      EXPECT_TRUE(alive(p.pid()));
    }
    EXPECT_TRUE(WaitUntil([&] { return p.hub.Held() == 0; })) << p.hub.Held() << " held";
    EXPECT_TRUE(WaitUntil([&] { return socketsOf(p.pid()).size() <= idle + 4; }))
        << socketsOf(p.pid()).size() << " sockets, " << idle << " when idle";
    EXPECT_TRUE(WaitUntil([&] { return countOf(p.pid(), "fd") < 128; })) << countOf(p.pid(), "fd");
    EXPECT_EQ(windowRequest(*p.dev), 200) << p.hubbed->core->log();
  }
  EXPECT_EQ(p.hub.Count("/api/v1/next"), 0);
  p.stop();
}

// At 256 open files, 150 clients ask a large answer each and never read
// it: once the send limit has passed they are dropped with their hub
// connections, and the window and a proxied request are answered again.
TEST_P(CoreProxy, ClientsThatNeverReadAreDroppedAfterTheSendLimit) {
  PROXIED(p, GetParam());
  EXPECT_EQ(windowRequest(*p.dev), 200);
  ASSERT_TRUE(capLimit(p.pid(), RLIMIT_NOFILE, 256));
  Idle clients(p.port(), 150, p.head("GET /api/v1/big?n=50000000") + "\r\n");
  // The workers of an https hub take fewer at once than the loops.
  ASSERT_TRUE(WaitUntil([&] { return p.hub.Held() > 20; })) << p.hub.Held();
  // The limit is a minute; the rest is the sanitizers' time.
  EXPECT_TRUE(WaitUntil([&] { return p.hub.Held() == 0; }, seconds(200))) << p.hub.Held() << " held";
  EXPECT_EQ(windowRequest(*p.dev), 200) << p.hubbed->core->log();
  RawClient c(p.port());
  ASSERT_TRUE(c.Send(p.head("GET /api/v1/ok") + "\r\n"));
  EXPECT_EQ(c.Next().body, "/api/v1/ok");
  EXPECT_TRUE(alive(p.pid()));
  clients.Close();
  p.stop();
}

// After a burst of proxied streams the core keeps its hub connections for
// the next requests; once the hub lets them go, so does the core, with no
// request to take them: none stays half closed, and the core's descriptors
// are back to within a few of where they were.
TEST_P(CoreProxy, HubConnectionsTheHubClosesAreLetGo) {
  PROXIED(p, GetParam());
  constexpr int kBurst = 16;
  const int hub_port = p.tls ? portOf(p.tls->url) : p.hub.port();
  EXPECT_EQ(windowRequest(*p.dev), 200);
  const int fds = countOf(p.pid(), "fd");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBurst; ++i) {
    clients.push_back(std::make_unique<RawClient>(p.port()));
    ASSERT_TRUE(clients.back()->Send(p.head("GET /api/v1/events") + "\r\n"));
  }
  ASSERT_TRUE(testing::EndBurst(p.hub, clients)) << p.hub.Held() << " held";
  EXPECT_EQ(p.hub.Open(), kBurst) << "kept for the next requests";
  p.hub.EndIdle();
  EXPECT_TRUE(WaitUntil([&] { return p.hub.Open() == 0 && testing::SocketsTo(hub_port, "08") == 0; }))
      << testing::SocketsTo(hub_port, "08") << " sockets the hub closed";
  EXPECT_TRUE(WaitUntil([&] { return countOf(p.pid(), "fd") <= fds + 4; }))
      << countOf(p.pid(), "fd") << " descriptors, " << fds << " before the burst";
  RawClient c(p.port());
  ASSERT_TRUE(c.Send(p.head("GET /api/v1/ok") + "\r\n"));
  EXPECT_EQ(c.Next().body, "/api/v1/ok");
  p.stop();
}

// What a request gets when it takes a kept hub connection that the hub
// just ended (over https: close_notify and its end, or an end without it,
// which the relay makes of the hub's reset), put out of step with an
// answer nobody asked for, or read the request on and dropped unanswered.
// Every request carries a mark the hub echoes, so an answer handed to the
// wrong request shows. Each answer is the request's own or an honest 502;
// a request the hub may have acted on reaches it at most once, while a
// GET goes again on a new connection and is answered.
TEST_P(CoreProxy, AKeptHubConnectionNeverHandsOverAnAnswerNorSendsAnActionTwice) {
  PROXIED(p, GetParam());
  const int up = p.tls ? portOf(p.tls->url) : p.hub.port();
  enum class Hit { kEnded, kReset, kStray, kDropped };
  struct Row {
    const char* name;
    Hit hit;
    const char* method;
    const char* body;  // nullptr: no body, nor a length
    int reached;       // times the hub read the request
    bool answered;     // 200 with its own mark, else the 502
  };
  const std::vector<Row> rows = {
      {"the hub ended it", Hit::kEnded, "POST", "abc", 1, true},
      {"the hub reset it", Hit::kReset, "POST", "abc", 1, true},
      {"an answer nobody asked for", Hit::kStray, "GET", nullptr, 1, true},
      {"dropped: GET", Hit::kDropped, "GET", nullptr, 2, true},
      {"dropped: DELETE", Hit::kDropped, "DELETE", nullptr, 1, false},
      {"dropped: POST without a body", Hit::kDropped, "POST", "", 1, false},
      {"dropped: POST with a body", Hit::kDropped, "POST", "abc", 1, false},
  };
  auto request = [&](const std::string& method, const std::string& target, const char* body) {
    std::string r = p.head(method + " " + target);
    if (body != nullptr) r += "Content-Length: " + std::to_string(std::string_view(body).size()) + "\r\n";
    return r + "\r\n" + (body != nullptr ? body : "");
  };
  for (int trial = 0; trial < 2; ++trial) {
    for (const Row& k : rows) {
      SCOPED_TRACE(std::string(k.name) + ", trial " + std::to_string(trial));
      const std::string mark = std::to_string(trial) + "-" + std::to_string(&k - rows.data());
      // No hub connection is left from the row before: each is ended once
      // it waits for a request.
      ASSERT_TRUE(WaitUntil([&] {
        p.hub.EndIdle();
        return p.hub.Open() == 0 && testing::SocketsTo(up, "01") == 0 && testing::SocketsTo(up, "08") == 0;
      })) << testing::SocketsTo(up, "01")
          << " open, " << testing::SocketsTo(up, "08") << " half closed";
      RawClient c(p.port());
      ASSERT_TRUE(c.Send(request("GET", "/api/v1/warm/" + mark, nullptr)));
      ASSERT_EQ(c.Next().body, "/api/v1/warm/" + mark);
      ASSERT_TRUE(WaitUntil([&] { return p.hub.Idle() == 1; })) << p.hub.Idle() << " idle";
      switch (k.hit) {
        case Hit::kEnded:
        case Hit::kReset:
          if (k.hit == Hit::kEnded) {
            p.hub.EndIdle();
          } else {
            p.hub.ResetIdle();
          }
          ASSERT_TRUE(WaitUntil([&] { return testing::SocketsTo(up, "01") == 0; })) << "the core saw no end";
          break;
        case Hit::kStray:
          p.hub.SendIdle("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
          ASSERT_TRUE(WaitUntil([&] { return testing::BytesWaitingFrom(up) > 0; })) << "nothing came";
          break;
        case Hit::kDropped:
          break;
      }
      const std::string target =
          std::string("/api/v1/") + (k.hit == Hit::kDropped ? "drop/" : "mark/") + mark;
      ASSERT_TRUE(c.Send(request(k.method, target, k.body)));
      const RawClient::Answer a = c.Next();
      if (k.answered) {
        EXPECT_EQ(StatusLine(a.head), "HTTP/1.1 200 OK");
        EXPECT_EQ(a.body, target);
      } else {
        EXPECT_EQ(StatusLine(a.head), "HTTP/1.1 502 Bad Gateway") << a.body;
        EXPECT_NE(a.body.find("closed the connection before it answered. What you asked may or may not have "
                              "been done"),
                  std::string::npos)
            << a.body;
        EXPECT_EQ(a.body.find("Check your connection"), std::string::npos) << a.body;
      }
      EXPECT_EQ(p.hub.Count(target), k.reached);
      // Whatever the connection had waiting went with it: the next
      // requests, on this client's connection and on another's, get
      // their own answers.
      if (k.answered) {
        ASSERT_TRUE(c.Send(request("GET", "/api/v1/next/" + mark, nullptr)));
        EXPECT_EQ(c.Next().body, "/api/v1/next/" + mark);
      }
      RawClient other(p.port());
      ASSERT_TRUE(other.Send(request("GET", "/api/v1/other/" + mark, nullptr)));
      EXPECT_EQ(other.Next().body, "/api/v1/other/" + mark);
    }
  }
  p.stop();
}

}  // namespace
}  // namespace varnel::desktop
