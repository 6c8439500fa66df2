// Tunnel throughput as an echo over the same hops on both sides: a local
// TCP connection to the connecting end, one stream of the multiplexer over
// one loopback websocket to the port-owning end, a TCP connection from
// there to an echo server, and every byte back the same way. Measured side
// by side in one run, on one and on eight streams: our two ends (a local
// listener whose connections become streams of Open, and Serve), Go's
// hashicorp/yamux at both ends (the Go peer of testing/peers, when built,
// which does exactly the same: listen, open a stream, pipe), bare TCP relays
// on the same three loopback hops (local TCP to a relay, TCP from it to a
// second relay where the websocket was, TCP from that one to the echo
// server: read/write loops each way, no websocket, no framing), and raw
// loopback TCP to the same echo server.
//
//   yamux_bench [--mib N] [--runs R] [--only ours|go|relays|tcp] [--streams 1|8]
//
// --only measures one column alone, and --streams one row, for a profile
// of that side.
// Beside the speeds, what each column cost per MiB echoed: the CPU time and
// the context switches of this process (the clients, the echo server, our
// ends, the relays) and of the Go peers. On a shared machine these move
// far less with the load than the speeds do.
// Each column echoes N MiB in all (split over the streams), R times, taking
// turns; the table shows the medians in MiB/s and the ratios. A client
// writes and reads at once and closes only once all came back: the 2019
// hashicorp/yamux ends a stream's reading once its own side closed, so a
// half-close would cut the echo short on the Go side.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_status.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "testing/yamux_peers.h"

namespace {

using namespace varnel;
using SteadyClock = std::chrono::steady_clock;

const std::string& payload() {
  static const std::string p = [] {
    std::string s(256 << 10, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  return p;
}

// Sends every byte back until the client ends.
void echo(net::Conn& c) {
  std::vector<char> buf(256 << 10);
  for (;;) {
    auto n = c.ReadSome(Context::Background(), buf);
    if (!n) break;
    if (!c.Write(Context::Background(), std::string_view(buf.data(), *n))) break;
  }
  (void)c.CloseWrite();
}

// One client over a fresh TCP connection to `addr`: writes `bytes` of the
// payload on one thread while this one reads them back.
bool echoOnce(const std::string& addr, size_t bytes) {
  auto c = net::Conn::Dial(Context::Background(), addr, seconds(5));
  if (!c) return false;
  net::Conn& conn = **c;
  std::atomic<bool> wrote{true};
  std::thread writer([&] {
    const std::string& p = payload();
    for (size_t left = bytes; left > 0;) {
      size_t n = std::min(left, p.size());
      if (!conn.Write(Context::Background(), std::string_view(p.data(), n))) {
        wrote = false;
        return;
      }
      left -= n;
    }
  });
  std::vector<char> buf(256 << 10);
  size_t got = 0;
  while (got < bytes) {
    auto n = conn.ReadSome(Context::Background(), buf);
    if (!n) break;
    got += *n;
  }
  writer.join();
  conn.Close();
  return wrote && got == bytes;
}

// MiB/s echoed by `streams` clients at once, each bytes/streams.
double measure(const std::string& addr, size_t bytes, int streams) {
  std::atomic<bool> ok{true};
  auto start = SteadyClock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i)
    ts.emplace_back([&] {
      if (!echoOnce(addr, bytes / streams)) ok = false;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return ok ? static_cast<double>(bytes) / (1 << 20) / secs : 0;
}

// Our connecting end as the Go peer's is: every local connection becomes
// one stream of the session, piped both ways.
class OurConnectingEnd {
 public:
  explicit OurConnectingEnd(portmux::Session& s) : session_(s) {
    auto ln = net::Listener::Listen("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(Context::Background());
        if (!c) return;
        std::lock_guard lock(mu_);
        pipes_.emplace_back([this, tcp = portmux::TCP(std::move(*c))]() mutable {
          auto st = session_.Open(Context::Background());
          if (!st) return tcp->Close();
          portmux::Pipe(**st, *tcp);
        });
      }
    });
  }
  ~OurConnectingEnd() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pipes_) t.join();
  }
  std::string Addr() const { return ln_ ? ln_->Addr() : ""; }

 private:
  portmux::Session& session_;
  std::unique_ptr<net::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

// A bare TCP relay: every connection it accepts is joined to a fresh
// connection to `next`, bytes copied each way by a blocking read/write loop
// on a thread of its own, an end passed on as a half-close.
class Relay {
 public:
  explicit Relay(const std::string& next) : next_(portOf(next)) {
    ln_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (ln_ < 0 || ::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ln_, 64) != 0 ||
        ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accept_ = std::thread([this] {
      for (;;) {
        const int in = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(next_);
        if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(in);
          if (out >= 0) ::close(out);
          continue;
        }
        for (int fd : {in, out}) {
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        std::lock_guard lock(mu_);
        fds_.push_back(in);
        fds_.push_back(out);
        copies_.emplace_back(copy, in, out);
        copies_.emplace_back(copy, out, in);
      }
    });
  }
  ~Relay() {
    ::shutdown(ln_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    ::close(ln_);
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : copies_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string Addr() const { return addr_; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static uint16_t portOf(const std::string& addr) {
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  static void copy(int from, int to) {
    std::vector<char> buf(256 << 10);
    for (;;) {
      const ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(to, buf.data() + done, n - done);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t next_;
  int ln_ = -1;
  std::string addr_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> copies_;
};

// The Go peer, started and its "ready" address read.
struct GoPeer {
  std::unique_ptr<Process> proc;
  std::string addr;
  GoPeer(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = std::move(args);
    o.pipe_stdout = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) return;
    proc = std::move(*p);
    std::string line;
    char ch;
    while (::read(proc->StdoutFd(), &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.starts_with("ready ")) addr = line.substr(6);
  }
  ~GoPeer() {
    if (proc) {
      proc->KillGroup();
      (void)proc->Wait();
    }
  }
};

// CPU milliseconds (user and system) and context switches, summed.
struct Spent {
  double cpu_ms = 0;
  double switches = 0;
};

Spent operator-(Spent a, const Spent& b) { return {a.cpu_ms - b.cpu_ms, a.switches - b.switches}; }

// Another process's, all its threads, from /proc.
Spent spentBy(pid_t pid) {
  Spent s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return s;
  // The fields after the command's name, from the third (the state) on:
  // the 14th and 15th are the user and system time in clock ticks.
  std::istringstream fields(line.substr(paren + 1));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  s.cpu_ms = ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        s.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

// This process's and the given ones' so far.
Spent spentNow(const std::vector<pid_t>& others) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  Spent s{ms(u.ru_utime) + ms(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  for (pid_t p : others) {
    Spent o = spentBy(p);
    s.cpu_ms += o.cpu_ms;
    s.switches += o.switches;
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  int runs = 3;
  std::string only;
  int only_streams = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--streams") == 0) only_streams = std::atoi(argv[i + 1]);
  }
  size_t bytes = mib << 20;
  testing::LoopbackServer echoer(echo);

  // Our two ends over one websocket on loopback.
  net::Router router;
  router.HandleWebSocket("/t", [&](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) {
    (void)portmux::Serve(
        Context::Background(), std::shared_ptr<net::WebSocket>(std::move(ws)),
        [&](const Context& ctx) { return portmux::DialTCP(ctx, echoer.Addr(), seconds(5)); });
  });
  auto server = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
  if (!server) return 1;
  auto ws = net::DialWebSocket(Context::Background(), "ws://" + (*server)->Addr() + "/t");
  if (!ws) return 1;
  auto ours =
      portmux::Session::Client(Context::Background(), std::shared_ptr<net::WebSocket>(std::move(*ws)));
  if (!ours) return 1;
  auto ours_end = std::make_unique<OurConnectingEnd>(**ours);
  if (ours_end->Addr().empty()) return 1;

  std::string go = VARNEL_GO_PEER;
  bool have_go = ::access(go.c_str(), X_OK) == 0;
  std::unique_ptr<GoPeer> go_serve, go_connect;
  if (have_go) {
    go_serve =
        std::make_unique<GoPeer>(std::vector<std::string>{go, "-mode", "serve", "-target", echoer.Addr()});
    go_connect = std::make_unique<GoPeer>(
        std::vector<std::string>{go, "-mode", "connect", "-url", "ws://" + go_serve->addr + "/"});
    have_go = !go_serve->addr.empty() && !go_connect->addr.empty();
  }
  if (!have_go) std::printf("(the Go peer is not built: its column stays empty)\n");

  // The bare relays, built from the echo server back to the client's end.
  Relay far_relay(echoer.Addr());
  Relay near_relay(far_relay.Addr());
  if (near_relay.Addr().empty() || far_relay.Addr().empty()) return 1;
  const std::string load = varnel::bench::LoadAverage();

  std::printf(
      "tunnel echo, local TCP -> connecting end -> websocket -> port-owning end -> TCP echo and back,\n"
      "%zu MiB per run, median of %d (MiB/s each way); load before: %s\n"
      "goals: one stream ours/relays >= 0.8, eight streams ours/go >= 1.5\n",
      mib, runs, load.c_str());
  std::printf("%-8s %10s %10s %10s %10s %10s %11s %10s\n", "streams", "ours", "go yamux", "relays", "raw tcp",
              "ours/go", "ours/relays", "ours/tcp");
  std::vector<pid_t> go_pids;
  if (have_go) go_pids = {go_serve->proc->Pid(), go_connect->proc->Pid()};
  // Per row, per column (ours, go, relays, tcp): the CPU and the switches
  // per MiB of each run.
  struct Costs {
    int streams;
    std::vector<double> cpu[4], switches[4];
  };
  std::vector<Costs> costs;
  for (int streams : {1, 8}) {
    if (only_streams != 0 && streams != only_streams) continue;
    std::vector<double> o, g, rl, t;
    Costs& c = costs.emplace_back(Costs{streams, {}, {}});
    auto timed = [&](int column, const std::string& addr) {
      Spent before = spentNow(go_pids);
      double speed = measure(addr, bytes, streams);
      Spent used = spentNow(go_pids) - before;
      c.cpu[column].push_back(used.cpu_ms / static_cast<double>(mib));
      c.switches[column].push_back(used.switches / static_cast<double>(mib));
      return speed;
    };
    for (int r = 0; r < runs; ++r) {
      auto wanted = [&](const char* column) { return only.empty() || only == column; };
      if (wanted("ours")) o.push_back(timed(0, ours_end->Addr()));
      if (have_go && wanted("go")) g.push_back(timed(1, go_connect->addr));
      if (wanted("relays")) rl.push_back(timed(2, near_relay.Addr()));
      if (wanted("tcp")) t.push_back(timed(3, echoer.Addr()));
    }
    double mo = median(o), mg = median(g), mr = median(rl), mt = median(t);
    std::printf("%-8d %10.1f %10.1f %10.1f %10.1f %10.2f %11.2f %10.2f\n", streams, mo, mg, mr, mt,
                mg > 0 ? mo / mg : 0, mr > 0 ? mo / mr : 0, mt > 0 ? mo / mt : 0);
  }
  std::printf("\nper MiB echoed, medians: CPU ms (this process and the Go peers) / context switches\n");
  std::printf("%-8s %16s %16s %16s %16s\n", "streams", "ours", "go yamux", "relays", "raw tcp");
  for (const Costs& c : costs) {
    std::printf("%-8d", c.streams);
    for (int column = 0; column < 4; ++column)
      std::printf(" %8.2f / %5.0f", median(c.cpu[column]), median(c.switches[column]));
    std::printf("\n");
  }
  std::fflush(stdout);
  ours_end.reset();
  (*ours)->Close();
  (*server)->Shutdown(Duration::zero());
  return 0;
}
