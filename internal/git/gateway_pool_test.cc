// The gateway's connections to the hub: after a burst of git requests the
// ones it keeps go once the hub closes them, with no request to take them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/git/gateway.h"
#include "testing/raw_hub.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::RawClient;
using ::varnel::testing::RawHub;
using ::varnel::testing::SocketsTo;
using ::varnel::testing::WaitUntil;

// A client of the gateway with the head of a git request for `repo`'s
// refs, on `pass`'s capability.
std::unique_ptr<RawClient> gitClient(const HubPass& pass, const std::string& repo) {
  const std::string& base = pass.base();  // http://127.0.0.1:<port>/
  auto c = std::make_unique<RawClient>(std::stoi(base.substr(17, base.find('/', 7) - 17)));
  EXPECT_TRUE(c->Send("GET /" + repo +
                      "/info/refs?service=git-upload-pack HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                      pass.Credential() + "\r\n\r\n"));
  return c;
}

// Twelve git requests at once hold a hub connection each; once they are
// answered the gateway keeps the connections, and when the hub lets them
// go (as a hub ends idle connections) the gateway closes them too: none
// stays half closed with its descriptors.
TEST(GatewayPool, ConnectionsTheHubClosesAreLetGo) {
  constexpr int kBurst = 12;
  RawHub hub;
  Result<std::shared_ptr<HubGateway>> gateway = HubGateway::Start(hub.url() + "/git/", "tok");
  ASSERT_TRUE(gateway) << gateway.error().message();
  std::unique_ptr<HubPass> pass = (*gateway)->Open({"events/app.git"}, HubAccess::kRead);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBurst; ++i) clients.push_back(gitClient(*pass, "events/app.git"));
  ASSERT_TRUE(::varnel::testing::EndBurst(hub, clients)) << hub.Held() << " held";
  EXPECT_EQ(hub.Open(), kBurst) << "kept for the next requests";

  hub.EndIdle();
  EXPECT_TRUE(WaitUntil([&] { return hub.Open() == 0 && SocketsTo(hub.port(), "08") == 0; }))
      << SocketsTo(hub.port(), "08") << " sockets the hub closed";
  // The next request dials again.
  auto next = gitClient(*pass, "events/app.git");
  EXPECT_TRUE(next->ReadUntil("data: event 1\n\n")) << next->in();
}

}  // namespace
}  // namespace varnel::git
