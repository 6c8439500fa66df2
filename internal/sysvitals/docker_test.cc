#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/sysvitals/docker.h"
#include "internal/sysvitals/system.h"
#include "testing/support.h"

namespace varnel::sysvitals {
namespace {

// The fake engine, a real HTTP server in python3, until the test ends.
struct FakeEngine {
  std::unique_ptr<varnel::Process> proc;
  std::string address;  // unix://... or tcp://...

  static FakeEngine Start(const std::string& where, int containers, double slow) {
    FakeEngine e;
    ProcessOptions o;
    o.argv = {"python3",
              testing::SourceDir() + "/testing/fakedocker/fakedocker.py",
              where,
              "--containers",
              std::to_string(containers),
              "--slow",
              std::to_string(slow)};
    o.pipe_stdout = true;
    Result<std::unique_ptr<varnel::Process>> p = varnel::Process::Start(Context::Background(), o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return e;
    e.proc = std::move(*p);
    std::string line;
    char ch;
    while (::read(e.proc->StdoutFd(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    EXPECT_TRUE(line.starts_with("ready ")) << line;
    e.address = line.size() > 6 ? line.substr(6) : "";
    return e;
  }
};

// Sets DOCKER_HOST for one test.
struct DockerHost {
  explicit DockerHost(const std::string& v) { ::setenv("DOCKER_HOST", v.c_str(), 1); }
  ~DockerHost() { ::unsetenv("DOCKER_HOST"); }
};

TEST(Docker, FortyContainersRunningFirstAtMostSixStatsAtOnce) {
  std::string sock = testing::MakeTempDir("dk") + "/docker.sock";
  FakeEngine e = FakeEngine::Start("unix:" + sock, 50, 0.2);
  DockerHost env(e.address);
  std::optional<Docker> d = defaultDocker();
  ASSERT_TRUE(d);
  VitalsDocker v = d->Read(Context::Background());
  EXPECT_EQ(v.error, "");
  ASSERT_EQ(v.containers.size(), 40u);
  // 33 of the 50 run; they come first, by name, then the stopped ones.
  for (size_t i = 0; i < 40; ++i) EXPECT_EQ(v.containers[i].state == "running", i < 33) << i;
  EXPECT_EQ(v.containers[0].name, "c01");
  EXPECT_EQ(v.containers[33].name, "c00");
  EXPECT_EQ(v.containers[0].id.size(), 12u);
  for (size_t i = 0; i < 33; ++i) {
    // Every statistics request finished inside the reading's 5 s.
    EXPECT_EQ(v.containers[i].cpu, 40) << i;
    EXPECT_EQ(v.containers[i].mem, 800u);
    EXPECT_EQ(v.containers[i].mem_limit, 4096u);
  }
  EXPECT_EQ(v.containers[33].cpu, 0);

  net::HttpResponse peak = *d->client().Do(Context::Background(), {"GET", d->base() + "/peak", {}, {}});
  Result<boost::json::value> most = ParseJson(peak.body);
  ASSERT_TRUE(most) << peak.body;
  EXPECT_LE(most->at("peak").to_number<int64_t>(), 6);
  EXPECT_GE(most->at("peak").to_number<int64_t>(), 2);
}

TEST(Docker, OverTcp) {
  FakeEngine e = FakeEngine::Start("tcp:127.0.0.1:0", 2, 0);
  DockerHost env(e.address);
  std::optional<VitalsDocker> v = System().Docker(Context::Background());
  ASSERT_TRUE(v);
  EXPECT_EQ(
      EncodeJson(*v),
      R"({"containers":[{"id":"000000000000","name":"c01","image":"img","state":"running","status":"Up",)"
      R"("cpu":40,"mem":800,"mem_limit":4096},{"id":"000000000000","name":"c00","image":"img",)"
      R"x("state":"exited","status":"Exited (0)"}]})x");
}

TEST(Docker, DeadEngineGivesTheSentenceAndOtherAddressesNoPart) {
  std::string sock = testing::MakeTempDir("dk") + "/dead.sock";
  {
    // A socket file that nobody serves any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  {
    DockerHost env("unix://" + sock);
    std::optional<VitalsDocker> v = System().Docker(Context::Background());
    ASSERT_TRUE(v);
    EXPECT_EQ(EncodeJson(*v), R"({"error":"Docker is not running, or Varnel may not read it."})");
  }
  {
    DockerHost env("ssh://me@host");
    EXPECT_FALSE(System().Docker(Context::Background()));
  }
  EXPECT_EQ(dockerSockets("/h"),
            (std::vector<std::string>{"/var/run/docker.sock", "/h/.docker/run/docker.sock",
                                      "/h/.colima/default/docker.sock", "/h/.orbstack/run/docker.sock",
                                      "/h/.rd/docker.sock"}));
}

}  // namespace
}  // namespace varnel::sysvitals
