// End-to-end tests of the built varnel-core against hostile framing on the
// window's port (trailers, heads and chunk lines past the limits, from a
// client without the secret and from the hub) and against a thread limit
// met by the window proxy's first dial: each fails as its own request and
// the core goes on.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/core_binary_test.h"
#include "desktop/core_hub_test.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using corebin::countOf;
using corebin::Home;
using corebin::waiting;
using corehub::alive;
using corehub::DevFile;
using corehub::HubCore;
using corehub::portOf;
using corehub::windowRequest;
using testing::RawTalk;
using testing::RawUpstream;
using testing::StatusLine;
using testing::WaitUntil;

// A chunked request to the window's port with three bytes of body and then
// `tail` (the last chunk and the trailer), with the window's own Host and
// nothing else of the window's (`extra` adds to the head).
std::string chunked(const DevFile& dev, const std::string& method_path, const std::string& tail,
                    const std::string& extra = "") {
  return method_path + " HTTP/1.1\r\nHost: " + dev.origin.substr(7) + "\r\n" + extra +
         "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + tail;
}

std::string withSecret(const DevFile& dev) {
  return "Cookie: " + dev.cookie + "=" + dev.secret + "\r\nOrigin: " + dev.origin + "\r\n";
}

// The resident memory of a process, in bytes.
long long residentBytes(pid_t pid) {
  const std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6)) * 1024;
}

// Trailers over the limit from a client with no secret on a hub path: that
// request's 431 and nothing more; the window is answered after each.
const std::vector<std::pair<const char*, std::string>>& overlongTails() {
  static const std::vector<std::pair<const char*, std::string>> tails = {
      {"a 65,534-byte value", "0\r\nX-T: " + std::string(65534, 'v') + "\r\n\r\n"},
      {"a 1 MiB value", "0\r\nX-T: " + std::string(1 << 20, 'v') + "\r\n\r\n"},
      {"a 65,534-byte name", "0\r\n" + std::string(65534, 'n') + ": v\r\n\r\n"},
  };
  return tails;
}
void clientTrailersAre431(HubCore& hubbed, const DevFile& dev) {
  const int port = portOf(dev.origin);
  for (const auto& [what, tail] : overlongTails()) {
    const std::string got = RawTalk(port, chunked(dev, "POST /api/v1/x", tail));
    EXPECT_TRUE(StatusLine(got).starts_with("HTTP/1.1 431")) << what << ": " << StatusLine(got);
    EXPECT_EQ(windowRequest(dev), 200) << what << hubbed.core->log();
  }
}

// The answers a hub may end in a trailer over the limit with.
std::vector<std::string> overlongAnswers() {
  std::vector<std::string> answers;
  for (const std::string& trailer :
       {"X-T: " + std::string(65534, 'v') + "\r\n", std::string(65534, 'n') + ": v\r\n",
        "X-T: " + std::string(1 << 20, 'v') + "\r\n"})
    answers.push_back("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" + trailer +
                      "\r\n");
  return answers;
}
// The window's requests to such a hub fail: the proxy's 502, or (the head
// passes on as soon as it is read) an answer cut before its end, which the
// client reports as no answer. The core goes on and stops as usual.
void hubTrailersFail(const std::string& hub_url, const EnvList& env = {}) {
  Home h;
  HubCore hubbed(h, hub_url, env);
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << hubbed.core->log();
  for (int i = 0; i < 2; ++i) {
    const int status = windowRequest(*dev);
    EXPECT_TRUE(status == 502 || status == 0) << status << hubbed.core->log();
  }
  EXPECT_TRUE(alive(hubbed.core->proc->Pid()));
  ASSERT_EQ(::kill(hubbed.core->proc->Pid(), SIGTERM), 0);
  EXPECT_EQ(hubbed.core->exit(), 0) << hubbed.core->log();
}

// On a plain-http hub (the window's loops) the client's trailers are 431;
// a trailer of many small fields is refused before the core gathers it.
// With the window secret, on the local API that a worker serves, twenty
// such requests are each answered, their workers end, and the core still
// stops at once on SIGTERM.
TEST(CoreBinary, TrailersOverTheLimitFailTheirRequestNotTheCore) {
  Home h;
  HubCore hubbed(h);
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << hubbed.core->log();
  const pid_t pid = hubbed.core->proc->Pid();
  const int port = portOf(dev->origin);
  ASSERT_EQ(windowRequest(*dev), 200);
  clientTrailersAre431(hubbed, *dev);

  ASSERT_TRUE(waiting(pid));
  const long long before = residentBytes(pid);
  std::string small;
  small.reserve(64 << 20);
  while (small.size() < (64u << 20)) small += "X-" + std::to_string(small.size()) + ": v\r\n";
  const std::string got = RawTalk(port, chunked(*dev, "POST /api/v1/x", "0\r\n" + small + "\r\n"));
  EXPECT_TRUE(StatusLine(got).starts_with("HTTP/1.1 431")) << StatusLine(got);
  EXPECT_LT(residentBytes(pid) - before, 32ll << 20) << "the trailer was gathered";

  const int idle = countOf(pid, "task");
  for (int i = 0; i < 20; ++i) {
    const std::string& tail = overlongTails()[i % overlongTails().size()].second;
    const std::string answer =
        RawTalk(port, chunked(*dev, "POST /desktop/api/settings", tail, withSecret(*dev)));
    EXPECT_TRUE(StatusLine(answer).starts_with("HTTP/1.1 431")) << i << ": " << StatusLine(answer);
  }
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "task") <= idle; }))
      << countOf(pid, "task") << " threads, " << idle << " before";
  EXPECT_EQ(windowRequest(*dev), 200);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(hubbed.core->exit(seconds(20)), 0) << hubbed.core->log();
}

TEST(CoreBinary, AHubAnswerWithATrailerOverTheLimitFails) {
  for (const std::string& answer : overlongAnswers()) {
    RawUpstream hub(answer);
    hubTrailersFail(hub.url());
    EXPECT_GT(hub.requests(), 0);
  }
}

// The same through an https hub, whose requests the window's workers
// forward.
TEST(CoreBinary, TrailersOverTheLimitThroughAnHttpsHub) {
  RawUpstream plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  corehub::TlsHub tls(plain.port());
  if (!tls.ok()) GTEST_SKIP() << "Node or the openssl tool is missing: no https hub";
  {
    Home h;
    HubCore hubbed(h, tls.url, tls.env());
    auto dev = hubbed.started();
    ASSERT_TRUE(dev) << hubbed.core->log();
    const pid_t pid = hubbed.core->proc->Pid();
    ASSERT_EQ(windowRequest(*dev), 200) << hubbed.core->log();
    const int idle = countOf(pid, "task");
    clientTrailersAre431(hubbed, *dev);
    EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "task") <= idle; }))
        << countOf(pid, "task") << " threads, " << idle << " before";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(hubbed.core->exit(seconds(20)), 0) << hubbed.core->log();
  }
  for (const std::string& answer : overlongAnswers()) {
    RawUpstream hub(answer);
    corehub::TlsHub bad(hub.port());
    ASSERT_TRUE(bad.ok());
    hubTrailersFail(bad.url, bad.env());
    EXPECT_GT(hub.requests(), 0) << "the answer came from the hub, not from a failed handshake";
  }
}

// A pids cgroup of the test's own (cgroup v1, as this machine has), which
// limits the threads of the processes moved into it; not made() where no
// such group can be written.
class PidsGroup {
 public:
  PidsGroup() : path_(kRoot + std::string("/varnel-test-") + std::to_string(::getpid())) {
    made_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~PidsGroup() {
    if (!made_) return;
    // What is still in it goes back to the root group first.
    std::ifstream procs(path_ + "/cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write(std::string(kRoot) + "/cgroup.procs", pid);
    ::rmdir(path_.c_str());
  }
  bool made() const { return made_; }
  bool Limit(const std::string& max) { return write(path_ + "/pids.max", max); }
  bool Move(pid_t pid) { return write(path_ + "/cgroup.procs", std::to_string(pid)); }

 private:
  static constexpr char kRoot[] = "/sys/fs/cgroup/pids";
  static bool write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  const std::string path_;
  bool made_ = false;
};

// A thread limit that leaves the core a few threads more than it has, met
// by the window proxy's first dial (which starts the loop's lookup thread):
// that request is the proxy's 502, and once the limit is lifted the window
// is answered.
TEST(CoreBinary, AThreadLimitAtTheWindowsFirstDialIsThatRequests502) {
  PidsGroup group;
  if (!group.made()) GTEST_SKIP() << "no pids cgroup can be made here (needs root and cgroup v1's pids)";
  Home h;
  HubCore hubbed(h);
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << hubbed.core->log();
  const pid_t pid = hubbed.core->proc->Pid();
  ASSERT_TRUE(waiting(pid));
  ASSERT_TRUE(group.Move(pid));
  ASSERT_TRUE(group.Limit(std::to_string(countOf(pid, "task") + 3)));
  EXPECT_EQ(windowRequest(*dev), 502) << hubbed.core->log();
  EXPECT_TRUE(alive(pid));
  ASSERT_TRUE(group.Limit("max"));
  EXPECT_EQ(windowRequest(*dev), 200) << hubbed.core->log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(hubbed.core->exit(), 0) << hubbed.core->log();
}

}  // namespace
}  // namespace varnel::desktop
