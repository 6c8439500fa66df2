// The gateway between git and the hub: only the smart-HTTP requests of a
// live capability, for its own repositories, reach the hub, as the
// machine; a capability's end cuts what it had open; the hub's
// certificate is checked.
#include "internal/git/gateway.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/random.h"
#include "internal/git/run.h"
#include "internal/net/http.h"
#include "internal/net/peer_test.h"
#include "testing/line_child.h"
#include "testing/raw_hub.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::RawClient;
using ::varnel::testing::RawHub;
using ::varnel::testing::WaitUntil;

TEST(HubGateway, OnlyItsCommandsOwnGitRequestsReachTheHub) {
  RawHub hub;
  Result<std::shared_ptr<HubGateway>> gateway = HubGateway::Start(hub.url() + "/git/", "tok");
  ASSERT_TRUE(gateway) << gateway.error().message();
  std::unique_ptr<HubPass> reads =
      (*gateway)->Open({"acme/app.git", "../x", "a b", "refuse/app.git"}, HubAccess::kRead);
  std::unique_ptr<HubPass> writes = (*gateway)->Open({"acme/app.git"}, HubAccess::kWrite);
  std::unique_ptr<HubPass> other = (*gateway)->Open({"acme/other.git"}, HubAccess::kRead);
  ASSERT_EQ(reads->base(), other->base());  // the address holds nothing of the capability
  ASSERT_NE(reads->Credential(), other->Credential());
  net::HttpClient http;
  auto ask = [&](const std::string& method, const std::string& url, std::vector<std::string> auths) {
    net::HttpRequest req{.method = method, .url = url, .body = method == "POST" ? "0000" : ""};
    for (std::string& a : auths) req.headers.emplace_back("Authorization", std::move(a));
    req.headers.insert(req.headers.end(), {{"Cookie", "c=1"}, {"Git-Protocol", "version=2"}});
    Result<net::HttpResponse> r = http.Do(Context::Background(), req);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::HttpResponse{};
  };
  const std::string base = reads->base();
  const std::string mine = reads->Credential(), write = writes->Credential();
  const std::string theirs = "Basic c29tZW9uZTplbHNl";  // a person's own field beside the capability
  struct Case {
    std::string method, path;
    std::vector<std::string> auths;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "acme/app.git/info/refs?service=git-upload-pack", {theirs, mine}, 200},
      {"POST", "acme/app.git/git-upload-pack", {mine}, 200},
      {"GET", "acme/app.git/info/refs?service=git-receive-pack", {write}, 200},
      {"POST", "acme/app.git/git-receive-pack", {write, theirs}, 200},
      // A reading capability writes nothing, a writing one reads nothing.
      {"GET", "acme/app.git/info/refs?service=git-receive-pack", {mine}, 403},
      {"POST", "acme/app.git/git-receive-pack", {mine}, 403},
      {"GET", "acme/app.git/info/refs?service=git-upload-pack", {write}, 403},
      {"POST", "acme/app.git/git-upload-pack", {write}, 403},
      // Without the capability, or with it anywhere but its field.
      {"GET", "acme/app.git/info/refs?service=git-upload-pack", {}, 403},
      {"GET", "acme/app.git/info/refs?service=git-upload-pack", {theirs}, 403},
      {"GET",
       "acme/app.git/info/refs?service=git-upload-pack",
       {"Basic " + Base64Encode("x:" + mine.substr(7))},
       403},
      {"GET", mine.substr(7) + "/acme/app.git/info/refs?service=git-upload-pack", {}, 403},
      {"GET", "acme/app.git/info/refs?service=git-upload-pack", {"Bearer " + RandomHex(32)}, 403},
      // Other requests, paths and repositories.
      {"GET", "acme/app.git/HEAD", {mine}, 403},
      {"GET", "acme/app.git/info/refs", {mine}, 403},
      {"GET", "acme/app.git/info/refs?service=git-upload-archive", {mine}, 403},
      {"GET", "acme/app.git/git-upload-pack", {mine}, 403},
      {"PUT", "acme/app.git/git-receive-pack", {write}, 403},
      {"GET", "acme/other.git/info/refs?service=git-upload-pack", {mine}, 403},  // another command's
      {"GET", "../x/info/refs?service=git-upload-pack", {mine}, 403},
      {"GET", "acme/app.git/../../api/v1/x/info/refs?service=git-upload-pack", {mine}, 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    EXPECT_EQ(ask(k.method, base + k.path, k.auths).status, k.status);
  }

  // What reached the hub: the four, as the machine, with git's own fields.
  std::vector<RawHub::Request> heard = hub.Requests();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].target, "/git/acme/app.git/info/refs?service=git-upload-pack");
  EXPECT_EQ(heard[3].target, "/git/acme/app.git/git-receive-pack");
  EXPECT_EQ(heard[3].body, "0000");
  for (const RawHub::Request& r : heard) {
    EXPECT_EQ(RawHub::Field(r.head, "Authorization"), "Basic " + Base64Encode("varnel:tok")) << r.head;
    EXPECT_EQ(r.head.find("Bearer"), std::string::npos) << r.head;
    EXPECT_EQ(RawHub::Field(r.head, "Cookie"), "") << r.head;
    EXPECT_EQ(RawHub::Field(r.head, "Git-Protocol"), "version=2") << r.head;
    EXPECT_EQ(RawHub::Field(r.head, "Host"), "127.0.0.1:" + std::to_string(hub.port())) << r.head;
  }

  // A hub that refuses the machine asks git for nothing.
  net::HttpResponse refused = ask("GET", base + "refuse/app.git/info/refs?service=git-upload-pack", {mine});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(net::HeaderValue(refused.headers, "WWW-Authenticate"), "");
  EXPECT_EQ(hub.Requests().size(), 5u);

  // An ended capability opens nothing.
  reads.reset();
  EXPECT_EQ(ask("GET", base + "acme/app.git/info/refs?service=git-upload-pack", {mine}).status, 403);
  EXPECT_EQ(hub.Requests().size(), 5u);
}

// A command that ends cuts what its capability had open, on both sides.
TEST(HubGateway, AnEndedCommandCutsItsConnections) {
  RawHub hub;
  Result<std::shared_ptr<HubGateway>> gateway = HubGateway::Start(hub.url() + "/git/", "tok");
  ASSERT_TRUE(gateway) << gateway.error().message();
  std::unique_ptr<HubPass> pass = (*gateway)->Open({"silent/app.git"}, HubAccess::kRead);
  const std::string base = pass->base();
  const int port = std::stoi(base.substr(17, base.find('/', 17) - 17));
  RawClient git(port);
  ASSERT_TRUE(git.Send("POST /silent/app.git/git-upload-pack HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                       pass->Credential() + "\r\nContent-Length: 4\r\n\r\n0000"));
  ASSERT_TRUE(WaitUntil([&] { return hub.Held() == 1; }));
  pass.reset();
  EXPECT_TRUE(WaitUntil([&] { return hub.Held() == 0 && hub.Open() == 0; }, seconds(2)));
  EXPECT_FALSE(git.Head()) << git.in();
}

// The hub's certificate is checked as for every request of the core's: a
// hub behind one that nobody trusts hears nothing, and git is told why.
TEST(HubGateway, TheHubsCertificateIsChecked) {
  RawHub plain;
  const net::testpeer::TestCert cert = net::testpeer::MakeTestCert("DNS:localhost");
  if (cert.cert.empty() || !net::testpeer::HaveNode()) GTEST_SKIP() << "Node or openssl is missing";
  ::varnel::testing::LineChild relay;
  ProcessOptions o;
  o.argv = {"node", ::varnel::testing::SourceDir() + "/testing/peers/tls_relay.js", cert.cert, cert.key,
            std::to_string(plain.port())};
  ASSERT_EQ(relay.Start(std::move(o)), "");
  const std::string port = relay.waitFirst("PORT ");
  ASSERT_FALSE(port.empty());
  Result<std::shared_ptr<HubGateway>> gateway =
      HubGateway::Start("https://localhost:" + port.substr(5) + "/git/", "tok");
  ASSERT_TRUE(gateway) << gateway.error().message();
  std::unique_ptr<HubPass> pass = (*gateway)->Open({"app.git"}, HubAccess::kRead);
  net::HttpClient http;
  Result<net::HttpResponse> r =
      http.Do(Context::Background(), {.url = pass->base() + "app.git/info/refs?service=git-upload-pack",
                                      .headers = {{"Authorization", pass->Credential()}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("certificate"), std::string::npos) << r->body;
  EXPECT_EQ(plain.Requests().size(), 0u);
}

// A hub that reads git's push on a kept connection and closes it
// unanswered (a hub that restarts as it works) hears the push once: git
// is told the hub closed the connection before it answered, not that it
// could not be reached, while a read of the refs goes again and is
// answered.
TEST(HubGateway, APushTheHubDroppedIsNotSentTwice) {
  RawHub hub;
  Result<std::shared_ptr<HubGateway>> gateway = HubGateway::Start(hub.url() + "/git/", "tok");
  ASSERT_TRUE(gateway) << gateway.error().message();
  std::unique_ptr<HubPass> pass = (*gateway)->Open({"drop/app.git"}, HubAccess::kWrite);
  const std::string base = pass->base();
  const int port = std::stoi(base.substr(17, base.find('/', 17) - 17));
  const std::string refs = "/drop/app.git/info/refs?service=git-receive-pack";
  auto ask = [&](RawClient& git, const std::string& method, const std::string& path,
                 const std::string& body) {
    EXPECT_TRUE(git.Send(method + " " + path +
                         " HTTP/1.1\r\nHost: x\r\nAuthorization: " + pass->Credential() +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return git.Next();
  };
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "refs");
    RawClient git(port);
    // The first request of the hub's connection, which it answers.
    ASSERT_EQ(ask(git, "GET", refs, "").body, "/git" + refs);
    ASSERT_TRUE(WaitUntil([&] { return hub.Idle() == 1; }));
    const RawClient::Answer a =
        push ? ask(git, "POST", "/drop/app.git/git-receive-pack", "0000") : ask(git, "GET", refs, "");
    if (push) {
      EXPECT_EQ(::varnel::testing::StatusLine(a.head), "HTTP/1.1 502 Bad Gateway");
      EXPECT_TRUE(
          a.body.starts_with("The hub closed the connection before it answered; what git asked may or "
                             "may not have been done: "))
          << a.body;
      EXPECT_EQ(hub.Count("/git/drop/app.git/git-receive-pack"), 1);
    } else {
      EXPECT_EQ(a.body, "/git" + refs);
      EXPECT_EQ(hub.Count("/git" + refs), 3);  // the first, and the dropped one again
    }
    ASSERT_TRUE(WaitUntil([&] {
      hub.EndIdle();
      return hub.Open() == 0;
    }));
  }
}

TEST(HubGateway, PlainRepositoryPaths) {
  for (const char* good : {"app.git", "acme/app.git", "a_b/c-d~e/f.g"})
    EXPECT_TRUE(HubGateway::PlainRepoPath(good));
  for (const char* bad :
       {"", "/app.git", "app.git/", "a//b", "./a", "a/../b", "..", "a b", "a%2e", "a?b", "a#b"})
    EXPECT_FALSE(HubGateway::PlainRepoPath(bad)) << bad;
}

}  // namespace
}  // namespace varnel::git
