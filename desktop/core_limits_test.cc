// End-to-end tests of the built varnel-core at its limits: at the 256 open
// files macOS gives a desktop program, under an address-space cap, and with
// its listeners full of connections that never speak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include "desktop/core_binary_test.h"
#include "desktop/core_hub_test.h"
#include "desktop/devices_host.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using corebin::capLimit;
using corebin::Core;
using corebin::countOf;
using corebin::Home;
using corebin::Idle;
using corebin::socketsOf;
using corebin::waiting;
using corehub::alive;
using corehub::DevFile;
using corehub::HubCore;
using corehub::portOf;
using corehub::windowAnswer;
using corehub::windowRequest;
using testing::FakeShell;
using testing::WaitUntil;

// Opens `n` connections to the core of `dir` that never send a first line,
// holds each until the core closes it, then closes them all.
void holdSilently(const std::string& dir, int n) {
  auto file = testing::ReadCoreFile(dir);
  ASSERT_TRUE(file);
  std::vector<std::unique_ptr<FakeShell>> silent;
  for (int i = 0; i < n; ++i) {
    auto s = FakeShell::Connect(file->addr);
    ASSERT_TRUE(s) << s.error().message();
    silent.push_back(std::move(*s));
  }
  for (auto& s : silent) EXPECT_TRUE(s->WaitClosed(seconds(20)));
}

// Silent connections beyond what the link lets wait for a first line are
// turned away at once, those it lets wait go after their 5 s, and each
// connection's descriptors are freed as its worker ends: under the 256
// descriptors macOS gives desktop programs the real shell still gets in.
TEST(CoreBinary, SilentConnectionsCannotLockTheShellOut) {
  Home h;
  std::string dir = h.root + "/profile";
  Core core(h, dir, {}, {testing::AtTheDescriptorLimit()});
  ASSERT_TRUE(core.started());
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));
  holdSilently(dir, 70);
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 64; })) << countOf(pid, "fd");

  auto shell = FakeShell::Attach(dir);
  ASSERT_TRUE(shell);
  EXPECT_TRUE((*shell)->WaitFor("welcome", {}, seconds(2)));
  std::string log = core.log();
  size_t first = log.find("shelllink: accept");
  EXPECT_EQ(first == std::string::npos ? first : log.find("shelllink: accept", first + 1), std::string::npos)
      << "an accept error is logged once per change: " << log;
}

// The size of the core's address space now, from /proc/<pid>/status.
rlim_t addressSpace(pid_t pid) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmSize:");
  if (at == std::string::npos) return 0;
  return static_cast<rlim_t>(std::stoull(status.substr(at + 7))) * 1024;
}

// With the address space capped just above what the core uses, a flood of
// connections gets no thread for some of them: those are closed, the rest
// are served, and the core lives on with its threads back near idle.
TEST(CoreBinary, AFloodUnderAnAddressSpaceCapIsRefusedPiecemeal) {
  Home h;
  std::string dir = h.root + "/profile";
  Core core(h, dir);
  ASSERT_TRUE(core.started());
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(waiting(pid));
  const int idle = countOf(pid, "task");
  ASSERT_TRUE(capLimit(pid, RLIMIT_AS, addressSpace(pid) + (48u << 20)));
  holdSilently(dir, 200);
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "task") <= idle + 1; }))
      << countOf(pid, "task") << " threads, " << idle << " when idle";

  auto shell = FakeShell::Attach(dir);
  ASSERT_TRUE(shell);
  EXPECT_TRUE((*shell)->WaitFor("welcome")) << core.log();
  (*shell)->Close();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// The port of a listening socket of `pid`, other than those in `known`, that
// answers as a grant server does: a request without a bearer token is 401.
int grantPort(pid_t pid, const std::set<int>& known) {
  const std::set<std::string> inodes = socketsOf(pid);
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // listening, and the core's
    const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    if (known.contains(port)) continue;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    net::HttpClient http(net::HttpClientOptions{.timeout = seconds(10)});
    auto res = http.Do(Context::Background(), {.method = "POST", .url = "http://" + host + "/mcp"});
    if (res && res->status == 401) return port;
  }
  return 0;
}

// How many times the log holds `what`.
int countIn(const std::string& log, std::string_view what) {
  int n = 0;
  for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}
// How many times a listener's accept was refused, and how many times one
// accepted again after that.
int refusals(const std::string& log) { return countIn(log, "http: accept: refused"); }
int accepting(const std::string& log) { return countIn(log, "http: accept: accepting again"); }

// Reads the shell's messages until an update check ends in `state`.
bool updateEnds(FakeShell& shell, const std::string& state) {
  for (;;) {
    auto m = shell.WaitFor("update");
    if (!m) return false;
    if (m->data.text.find("\"state\":\"" + state + "\"") != std::string::npos) return true;
  }
}

// At macOS's 256 open files, idle connections to the window port fill the
// core's descriptors: the update check's dial then fails as the check's
// error, the window's listener pauses and says so once, and once the
// connections close the window is answered again.
TEST(CoreBinary, IdleWindowConnectionsAtTheLimitFailTheUpdateCheckNotTheCore) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  auto shell = FakeShell::AttachWelcomed(hubbed.dir);
  ASSERT_TRUE(shell) << shell.error().message();
  // A window request and an update check while descriptors are plenty:
  // the sanitizers check a type they have not met lately through a pipe,
  // which they could not make later (see AtTheDescriptorLimit).
  EXPECT_EQ(windowRequest(*dev), 200);
  ASSERT_TRUE((*shell)->Send({.id = "c0", .kind = "check_updates"}));
  ASSERT_TRUE(updateEnds(**shell, "up_to_date")) << core.log();
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle idle(portOf(dev->origin), 400);
  ASSERT_TRUE(WaitUntil([&] { return countOf(pid, "fd") >= 250; })) << countOf(pid, "fd");
  ASSERT_TRUE((*shell)->Send({.id = "c", .kind = "check_updates"}));
  ASSERT_TRUE(updateEnds(**shell, "failed")) << core.log() << core.proc->ErrorTail();
  const std::string log = core.log();
  const std::string failed = log.substr(log.find("update: the check failed"));
  EXPECT_NE(failed.find("Too many open files"), std::string::npos) << failed.substr(0, failed.find('\n'));
  EXPECT_TRUE(alive(pid));
  // The listener meets the limit too, once it has taken what it can.
  EXPECT_TRUE(WaitUntil([&] { return refusals(core.log()) >= 1; })) << core.log();

  idle.Close();
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  EXPECT_EQ(windowRequest(*dev), 200) << core.log();
  // Once for each run of refusals: the failed dial gives its descriptors
  // back, which can let one connection in between two runs.
  const std::string after = core.log();
  EXPECT_LE(refusals(after), accepting(after) + 1) << after;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// This computer's device choices as the window reads them; "" when it is
// not answered.
std::string deviceChoices(const DevFile& dev) {
  net::HttpClient http(net::HttpClientOptions{.timeout = seconds(30)});
  auto res = http.Do(Context::Background(), {.url = dev.origin + "/desktop/api/devices/host",
                                             .headers = {{"Cookie", dev.cookie + "=" + dev.secret}}});
  return res && res->status == 200 ? res->body : "";
}

// Idle window connections fill the core's descriptors while its watcher
// reads devices-host.json again: the choices stand, the read is tried again
// and the person is not told that they could not be read.
TEST(CoreBinary, DeviceChoicesStandWhileTheDescriptorsAreFull) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  constexpr char kOffered[] = "{\"offer\":true,\"phones\":[],\"shared_use\":false}\n";
  // The first start offered them (and the sanitizers met the types of a
  // window request while descriptors were plenty, see above).
  ASSERT_EQ(deviceChoices(*dev), kOffered) << core.log();
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle idle(portOf(dev->origin), 400);
  ASSERT_TRUE(WaitUntil([&] { return countOf(pid, "fd") >= 250; })) << countOf(pid, "fd");
  EXPECT_TRUE(WaitUntil([&] { return core.log().find(kDevicesLaterWarning) != std::string::npos; }))
      << core.log();
  idle.Close();
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  EXPECT_EQ(deviceChoices(*dev), kOffered) << core.log();
  EXPECT_EQ(core.log().find(kDevicesUnreadWarning), std::string::npos) << core.log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// At macOS's 256 open files, window requests that the hub never answers
// fill the core's descriptors; once their clients close, each hub
// connection ends with its client's, so the descriptors come back and the
// window is answered again.
void silentHubRequestsEndWithTheirClients(HubCore& hubbed) {
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  // While descriptors are plenty, for the sanitizers' sake (see above).
  EXPECT_EQ(windowRequest(*dev), 200);
  const pid_t pid = core.proc->Pid();
  const size_t idle = socketsOf(pid).size();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  testing::FakeHub& hub = *hubbed.hub;
  Idle clients(portOf(dev->origin), 300,
               "GET /silent HTTP/1.1\r\nHost: " + dev->origin.substr(7) + "\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return countOf(pid, "fd") >= 250; })) << countOf(pid, "fd");
  // The hub may count its held requests a little after the core dialled.
  EXPECT_TRUE(WaitUntil([&] { return hub.SilentHeld() > 0; }));
  EXPECT_TRUE(alive(pid));

  clients.Close();
  EXPECT_TRUE(WaitUntil([&] { return hub.SilentHeld() == 0; }))
      << hub.SilentHeld() << " of " << hub.SilentCalls() << " held";
  EXPECT_TRUE(WaitUntil([&] { return socketsOf(pid).size() <= idle; }))
      << socketsOf(pid).size() << " sockets, " << idle << " when idle";
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  EXPECT_EQ(windowRequest(*dev), 200) << core.log();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

// On a plain-http hub, the window's loops forward the requests.
TEST(CoreBinary, WindowRequestsTheHubNeverAnswersEndWithTheirClients) {
  Home h;
  HubCore hubbed(h);
  silentHubRequestsEndWithTheirClients(hubbed);
}

// On an https hub, the window's workers do.
TEST(CoreBinary, WindowRequestsAnHttpsHubNeverAnswersEndWithTheirClients) {
  Home h;
  HubCore hubbed(h, HubCore::OverTls{});
  if (!hubbed.core) GTEST_SKIP() << "Node or the openssl tool is missing: no https hub";
  silentHubRequestsEndWithTheirClients(hubbed);
}

// How many connections wait in the accept queue of the core's listener on
// `port` (for a listening socket, /proc's rx_queue), -1 when none listens.
int acceptQueue(pid_t pid, int port) {
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state != "0A" || std::stoi(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Holds idle connections to the grant server on `port` until the core of
// `pid` has every one of its `limit` descriptors open and none of the
// connections waits in the listener's queue, then lets go of enough of
// them that `free` descriptors are left. The grant server lets the
// connections go only when they close; the queued ones are the last
// opened (accepted in turn), which its accept takes once descriptors are
// back, so that many more of the first are closed.
bool leaveFree(pid_t pid, int port, int limit, int free, corebin::Idle& held) {
  for (;;) {
    const int open = countOf(pid, "fd");
    if (open >= limit) break;
    corebin::Idle more(port, limit - open);
    held.fds.insert(held.fds.end(), more.fds.begin(), more.fds.end());
    more.fds.clear();
    // Accepted, or queued behind a refused accept.
    if (!WaitUntil([&] { return countOf(pid, "fd") >= limit || acceptQueue(pid, port) == 0; })) return false;
  }
  const int queued = acceptQueue(pid, port);
  if (queued < 0 || static_cast<size_t>(free + queued) > held.fds.size()) return false;
  for (int i = 0; i < free + queued; ++i) ::close(held.fds[i]);
  held.fds.erase(held.fds.begin(), held.fds.begin() + free + queued);
  return WaitUntil([&] { return acceptQueue(pid, port) == 0 && countOf(pid, "fd") <= limit - free; });
}

struct FirstRequestRow {
  bool tls;  // the hub over https: the window's workers forward; else its loops
  int free;  // descriptors free when the window's first request comes
};

std::string rowName(const ::testing::TestParamInfo<FirstRequestRow>& info) {
  return fmt::format("{}With{}Free", info.param.tls ? "Https" : "Http", info.param.free);
}

class FirstWindowRequest : public ::testing::TestWithParam<FirstRequestRow> {};

// The window's listener makes its reactor and event loops with its first
// connection. Whatever number of descriptors a local program leaves free
// by then, holding idle connections to a grant server, the core stays up:
// a loop that cannot be had whole is refused, the listener starts with the
// loops it could make or waits with none, and the request is answered, at
// the latest once the idle connections close (a hub that could not be
// dialled meanwhile is answered as the cause).
TEST_P(FirstWindowRequest, LeavesTheCoreUpWithAnyCountOfFreeDescriptors) {
  const FirstRequestRow row = GetParam();
  constexpr int kLimit = 256;
  Home h;
  std::unique_ptr<HubCore> made =
      row.tls ? std::make_unique<HubCore>(h, HubCore::OverTls{}) : std::make_unique<HubCore>(h);
  HubCore& hubbed = *made;
  if (!hubbed.core) GTEST_SKIP() << "Node or the openssl tool is missing: no https hub";
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  auto file = testing::ReadCoreFile(hubbed.dir);
  ASSERT_TRUE(file);
  const pid_t pid = core.proc->Pid();
  const int grant = grantPort(pid, {portOf(dev->origin), portOf(file->addr)});
  ASSERT_NE(grant, 0) << "no grant server among the core's listeners";
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, kLimit));

  corebin::Idle idle(grant, 0);
  ASSERT_TRUE(leaveFree(pid, grant, kLimit, row.free, idle))
      << countOf(pid, "fd") << " open, " << acceptQueue(pid, grant) << " queued";
  const int refused_before = refusals(core.log());
  auto answer = std::async(std::launch::async, [&] { return windowAnswer(*dev); });
  // The window's start has met the descriptors left once the request is
  // answered (the start made loops) or the window's listener said it was
  // refused; only then do the idle connections go.
  EXPECT_TRUE(WaitUntil([&] {
    return answer.wait_for(Duration::zero()) == std::future_status::ready ||
           refusals(core.log()) > refused_before;
  })) << core.log();
  if (row.free == 0) {
    EXPECT_GT(refusals(core.log()), refused_before) << core.log();
  }
  EXPECT_TRUE(alive(pid)) << core.proc->ErrorTail();
  idle.Close();
  const auto [status, body] = answer.get();
  EXPECT_TRUE(status == 200 || (status == 502 && body.find("too many files open") != std::string::npos))
      << status << " " << body << core.log() << core.proc->ErrorTail();
  EXPECT_TRUE(alive(pid)) << core.proc->ErrorTail();
  EXPECT_EQ(windowRequest(*dev), 200) << core.log() << core.proc->ErrorTail();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

std::vector<FirstRequestRow> firstRequestRows() {
  std::vector<FirstRequestRow> rows;
  for (bool tls : {false, true}) {
    // Past what the window's first start takes: two reactor loops and up to
    // four event loops of three descriptors each, the connection, and the
    // hub's dial with a loop of its own.
    for (int free = 0; free <= 24; ++free) rows.push_back({tls, free});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(CoreBinary, FirstWindowRequest, ::testing::ValuesIn(firstRequestRows()), rowName);

// The window panel's opening of the live device viewer, as a websocket
// upgrade with the window secret's cookie and the window's own Origin.
std::string viewerUpgrade(const DevFile& dev) {
  return "GET /desktop/api/devices/live HTTP/1.1\r\nHost: " + dev.origin.substr(7) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         dev.origin + "\r\nCookie: " + dev.cookie + "=" + dev.secret + "\r\n\r\n";
}

// The first bytes the core answers on a connection (up to 4 KiB), or "".
std::string firstAnswer(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// More live device viewers than 256 open files allow: those beyond wait
// in the listener's backlog, the core stays up, and a viewer opens again
// once the others have left.
TEST(CoreBinary, ThreeHundredDeviceViewersAtTheLimit) {
  Home h;
  HubCore hubbed(h);
  Core& core = *hubbed.core;
  auto dev = hubbed.started();
  ASSERT_TRUE(dev) << core.log();
  const int port = portOf(dev->origin);
  const std::string upgrade = viewerUpgrade(*dev);
  {
    // One viewer while descriptors are plenty, for the sanitizers' sake
    // (see above).
    Idle one(port, 1, upgrade);
    ASSERT_EQ(one.fds.size(), 1u);
    EXPECT_TRUE(firstAnswer(one.fds[0]).starts_with("HTTP/1.1 101")) << core.log();
  }
  const pid_t pid = core.proc->Pid();
  ASSERT_TRUE(capLimit(pid, RLIMIT_NOFILE, 256));

  Idle viewers(port, 300, upgrade);
  ASSERT_EQ(viewers.fds.size(), 300u);
  EXPECT_TRUE(WaitUntil([&] { return refusals(core.log()) >= 1; })) << core.log();
  EXPECT_TRUE(alive(pid)) << core.proc->ErrorTail();
  viewers.Close();
  EXPECT_TRUE(WaitUntil([&] { return countOf(pid, "fd") < 128; })) << countOf(pid, "fd");
  Idle again(port, 1, upgrade);
  ASSERT_EQ(again.fds.size(), 1u);
  EXPECT_TRUE(firstAnswer(again.fds[0]).starts_with("HTTP/1.1 101")) << core.log() << core.proc->ErrorTail();
  // Once for each run of refusals: viewers that ended on their own free
  // descriptors between runs.
  const std::string log = core.log();
  EXPECT_LE(refusals(log), accepting(log) + 1) << log;
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(core.exit(), 0);
}

}  // namespace
}  // namespace varnel::desktop
