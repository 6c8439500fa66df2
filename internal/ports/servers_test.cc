#include "internal/ports/servers.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/git/run.h"
#include "testing/support.h"
#include "testing/yamux_peers.h"

namespace varnel::ports {
namespace {

using testing::PyServer;

TEST(Servers, ReadsLsofFieldLines) {
  auto ls = parseListeners(
      "p101\ncnode\nn*:5173\nn[::1]:8080\nnnocolon\nn127.0.0.1:0\nn127.0.0.1:abc\nx?\n\np0\ncnone\nn*:9\n"
      "pbad\nn*:10\np202\ncpython3\nn127.0.0.1:3000\n");
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0].host, "*");
  EXPECT_EQ(ls[0].port, 5173);
  EXPECT_EQ(ls[0].command, "node");
  EXPECT_EQ(ls[1].host, "::1");
  EXPECT_EQ(ls[1].port, 8080);
  EXPECT_EQ(ls[2].pid, 202);
  EXPECT_EQ(ls[2].command, "python3");
  auto cwds = parseCwds("p101\nfcwd\nn/a\nn/b\np0\nn/nobody\np202\nn/c\n");
  EXPECT_EQ(cwds, (std::map<int, std::string>{{101, "/b"}, {202, "/c"}}));
  // A line past 64 KiB ends the reading; what came before counts.
  auto cut = parseListeners("p1\nn*:1\nc" + std::string(70'000, 'x') + "\nn*:2\n");
  EXPECT_EQ(cut.size(), 1u);
}

TEST(Servers, KeepsTheFirstMatchOfAPortAndTheFiftyLowest) {
  std::vector<Listener> ls{{1, "out", "*", 3000}, {2, "in", "127.0.0.1", 3000}, {2, "in", "::1", 3000}};
  std::map<int, std::string> cwds{{1, "/elsewhere"}, {2, "/work/app"}};
  auto one = serversIn(ls, cwds, {"/work"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].host, "127.0.0.1");
  EXPECT_EQ(one[0].pid, 2);
  std::vector<Listener> many;
  for (int i = 0; i < 60; ++i) many.push_back({3, "x", "*", 9000 - i});
  auto fifty = serversIn(many, {{3, "/work"}}, {"/work"});
  ASSERT_EQ(fifty.size(), 50u);
  EXPECT_EQ(fifty.front().port, 8941);
  EXPECT_EQ(fifty.back().port, 8990);
  EXPECT_TRUE(serversIn(ls, cwds, {""}).empty());
}

TEST(Servers, WithoutLsofListingIsNotSupported) {
  auto s = ListServers(Context::Background(), {"/"}, "no-such-lsof-here");
  EXPECT_FALSE(s.supported);
  EXPECT_TRUE(s.servers.empty());
}

TEST(Servers, FindsServersStartedInsideTheFolders) {
  if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed";
  std::string parent = testing::MakeTempDir("servers");
  std::string folder = parent + "/session";
  std::filesystem::create_directories(folder + "/web");
  std::filesystem::create_directory_symlink(folder, parent + "/link");
  PyServer inside(folder + "/web");
  PyServer above(parent);
  for (const std::string& f : {folder, parent + "/link"}) {
    auto s = ListServers(Context::Background(), {f});
    EXPECT_TRUE(s.supported);
    bool found_inside = false;
    for (const auto& srv : s.servers) {
      EXPECT_NE(srv.port, above.port()) << f;
      if (srv.port == inside.port()) {
        found_inside = true;
        EXPECT_EQ(srv.host, "127.0.0.1");
        EXPECT_EQ(srv.pid, inside.pid());
        EXPECT_EQ(srv.dir, git::realPath(folder + "/web").value_or(""));
        EXPECT_FALSE(srv.command.empty());
      }
    }
    EXPECT_TRUE(found_inside) << f;
  }
}

}  // namespace
}  // namespace varnel::ports
