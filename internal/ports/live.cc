/*
 * Opens this computer's ports, screen and other live views to someone elsewhere, and keeps the
 * local ends of ports shared by others. Tunnels checks a request, takes one of a limited number of
 * places and starts a task that dials a websocket to the hub with the request's ticket and serves
 * it; the answer goes out without waiting for that. Ports are served through portmux, the other
 * kinds through callbacks from the options. Shares works the opposite way: it matches a set of
 * local forwards to the list it is sent, each reaching its port through the hub.
 */
#include "internal/ports/live.h"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <thread>

#include <boost/url/parse.hpp>

#include "internal/base/format.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "internal/ports/servers.h"

namespace varnel::ports {

namespace {

// Counted over all kinds together: ports, shared ports, screens, devices and views.
constexpr int kMaxLives = 16;
constexpr Duration kDialLive = seconds(10);
constexpr size_t kLiveReadLimit = 1 << 20;
constexpr Duration kListServers = seconds(10);
constexpr Duration kLocalDial = seconds(5);
constexpr Duration kCloseWait = seconds(5);
constexpr Duration kSharingCheck = seconds(3);
// Counted per tunnel, since shareServe makes a new count on each call.
constexpr int kShareConns = 8;
// Lies in the range websockets leave to applications. Being neither 1000 nor 1001, it makes
// portmux's Session pass the close reason on at the other end.
constexpr int kCloseSharingOff = 4400;
constexpr char kConnectPath[] = "/api/v1/machines/connect";

constexpr char kUpdateVarnel[] = "Update Varnel on this computer to watch this from elsewhere.";
constexpr char kScreenOff[] =
    "Remote desktop is off on this device. Its owner can turn it on in Varnel on that device.";
constexpr char kUnreadable[] = "The request could not be read.";
constexpr char kTooMany[] = "Too many are watching this computer now.";
constexpr char kNotAPortNumber[] = "That is not a port number.";
constexpr char kFolderGone[] = "This thread's folder is not one Varnel may use on this machine any more.";
constexpr char kNotShared[] = "That is not a port Varnel shares (1024 to 65535).";
constexpr char kNotAShare[] = "That is not a port Varnel shares.";
constexpr char kWatcherFailed[] = "runner: the connection for someone who watches did not open";

// Takes the whole text or nothing: "80" gives 80, while "", "80x", "+80", " 80" and a number too
// large for int give none. "-5" is read as -5, so callers check the range themselves.
std::optional<int> decimal(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string wsBase(const std::string& hub_url) {
  std::string u = hub_url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.starts_with("https://"))
    u = "wss://" + u.substr(8);
  else if (u.starts_with("http://"))
    u = "ws://" + u.substr(7);
  u += kConnectPath;
  constexpr size_t kPath = sizeof kConnectPath - 1;
  if (u.size() > 23 && u.ends_with(kConnectPath)) u.resize(u.size() - kPath);
  return u;
}

// Escapes an id so that it stays one segment of a path: "a/b c" becomes "a%2Fb%20c", and a slash
// in it cannot start a new segment.
std::string pathSegment(std::string_view s) {
  static constexpr char kKeep[] = "-._~$&+,:;=@";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 127 must print as
  // two hex digits: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr(kKeep, c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string portsOffText(const std::string& name) {
  return fmt::format("Port forwarding is turned off on {}.", name);
}
std::string sharingOffText(const std::string& name) {
  return fmt::format("Port sharing is turned off on {} (Let Other Devices Reach Servers).", name);
}

// A connection to the shared port that gives its place in the tunnel's
// count back when it closes, once.
class Releasing : public portmux::Conn {
 public:
  Releasing(std::unique_ptr<portmux::Conn> c, std::function<void()> release)
      : c_(std::move(c)), release_(std::move(release)) {}
  // Gives the place back even when the connection is dropped without a Close. After an earlier
  // Close the flag keeps this from counting twice.
  ~Releasing() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override { return c_->Read(ctx, buf); }
  Status Write(const Context& ctx, std::string_view data) override { return c_->Write(ctx, data); }
  bool CanCloseWrite() const override { return c_->CanCloseWrite(); }
  // Where the inner connection cannot end just its own data, the whole connection closes, which
  // also gives the place back.
  Status CloseWrite() override {
    if (c_->CanCloseWrite()) return c_->CloseWrite();
    Close();
    return OkStatus();
  }
  void Close() override {
    // Pipe may close from both of its threads and the destructor closes again. exchange returns
    // the old value, so only the first caller releases; a second release would let the count fall
    // below the connections really open.
    if (!released_.exchange(true)) release_();
    c_->Close();
  }

 private:
  std::unique_ptr<portmux::Conn> c_;
  std::function<void()> release_;
  std::atomic<bool> released_{false};
};

// Tries each address in order within 5 s each; the last error when none
// answers.
Result<std::unique_ptr<portmux::Conn>> dialFirst(const Context& ctx, const std::vector<std::string>& addrs) {
  // The error returned when the list is empty; otherwise each failed dial replaces it.
  Error last("no address to dial");
  for (const std::string& a : addrs) {
    auto c = portmux::DialTCP(ctx, a, kLocalDial);
    if (c) return c;
    last = c.error();
  }
  return Fail(std::move(last));
}

}  // namespace

std::vector<std::string> PortAddrs(const std::string& host, int port) {
  std::vector<std::string> out;
  auto add = [&](std::string a) {
    // Skips a repeated address, which would otherwise cost a second dial of up to 5 s.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  if (!host.empty() && host != "*") {
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port.
    add(host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                            : fmt::format("{}:{}", host, port));
  }
  add(fmt::format("127.0.0.1:{}", port));
  add(fmt::format("[::1]:{}", port));
  return out;
}

std::string LiveURL(const std::string& hub_url) { return wsBase(hub_url) + "/api/v1/machines/live"; }

std::string ShareURL(const std::string& hub_url, const std::string& share_id) {
  return wsBase(hub_url) + "/api/v1/port-share-tunnels/" + pathSegment(share_id);
}

// True when the hub's URL names this computer by loopback and the same port. A URL that cannot be
// parsed, or a host that is neither "localhost" nor a loopback address, gives false; names are not
// resolved.
bool IsHubPort(const std::string& hub_url, int port) {
  auto u = boost::urls::parse_uri(hub_url);
  if (!u) return false;
  std::string host(u->encoded_host());
  // inet_pton takes an IPv6 address only without the brackets a URL puts around it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool loopback = host == "localhost";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) loopback = (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  if (!loopback) return false;
  std::string p(u->port());
  // A URL without a port means the default of its scheme, so port 443 matches an https hub that
  // names none.
  if (p.empty()) p = u->scheme() == "https" ? "443" : "80";
  return p == std::to_string(port);
}

// The default dial of Shares. The target's ShareID alone selects the tunnel; its Port is not sent.
Result<std::shared_ptr<net::WebSocket>> DialShare(const Context& ctx, const std::string& hub_url,
                                                  const std::string& token, const forward::Target& target) {
  net::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + token}};
  std::unique_ptr<net::WebSocket> ws = TRY(net::DialWebSocket(ctx, ShareURL(hub_url, target.ShareID), o));
  return std::shared_ptr<net::WebSocket>(std::move(ws));
}

Tunnels::Tunnels(TunnelOptions o) : o_(std::move(o)) {}

// Running tasks use this object, so they must finish before its members go. Nothing here ends the
// live context: a task that is still serving holds the destructor until its serve function
// returns.
Tunnels::~Tunnels() { tasks_.JoinAll(); }

// Includes tunnels that are still dialing, since the place is taken before the task starts.
int Tunnels::Lives() const {
  MutexLock lock(mu_);
  return lives_;
}

// Picks the handler by the kind asked for. What cannot be read, lacks a ticket or a thread, or
// names a kind not on offer gets the same answer, to update.
link::Response Tunnels::LiveRequest(const std::string& thread_id, const link::Request& req) {
  Result<std::optional<Live>> live = link::DecodeSub<Live>(req.live);
  // Comes before the checks below because a shared port may be asked for without a thread, and
  // because its kind is not looked up in the list of kinds.
  if (live && *live && (*live)->kind == "share_port" && !(*live)->ticket.empty()) {
    return sharePortRequest(thread_id, req, **live);
  }
  if (!live || !*live || (*live)->ticket.empty() || thread_id.empty()) return link::Refuse(kUpdateVarnel);
  const Live& l = **live;
  // Without a Kinds callback only "port" is offered.
  std::vector<std::string> kinds = o_.Kinds ? o_.Kinds() : std::vector<std::string>{"port"};
  if (std::find(kinds.begin(), kinds.end(), l.kind) == kinds.end()) return link::Refuse(kUpdateVarnel);
  if (l.kind == "port") return portRequest(thread_id, req, l);
  if (l.kind == "device" && o_.DeviceStream) {
    // The callback is copied, and the target with it, because the task runs after this request has
    // been answered. The same holds for the view and screen callbacks.
    auto stream = o_.DeviceStream;
    return Tunnel(
        thread_id, l.ticket, l.kind,
        [stream, target = l.target](const Context& ctx, const auto& ws) { return stream(ctx, target, *ws); });
  }
  // Reached by kinds on the list other than "port", and by "device" when no device callback is
  // set.
  if (!o_.LiveView) return link::Refuse(kUpdateVarnel);
  auto view = o_.LiveView;
  return Tunnel(thread_id, l.ticket, l.kind,
                [view, thread_id, kind = l.kind, target = l.target](const Context& ctx, const auto& ws) {
                  return view(ctx, thread_id, kind, target, *ws);
                });
}

// A missing callback counts as the screen being off, and that is decided before the request is
// decoded. Only the ticket is needed here; the serve callback receives the request's raw screen
// part.
link::Response Tunnels::ScreenRequest(const std::string& thread_id, const link::Request& req) {
  if (!o_.ScreenServe || !o_.ScreenOn || !o_.ScreenOn()) return link::Refuse(kScreenOff);
  Result<std::optional<ScreenAsk>> ask = link::DecodeSub<ScreenAsk>(req.screen);
  if (!ask || !*ask || (*ask)->ticket.empty() || thread_id.empty()) return link::Refuse(kUnreadable);
  auto serve = o_.ScreenServe;
  return Tunnel(thread_id, (*ask)->ticket, "screen",
                [serve, thread_id, raw = req.screen](const Context& ctx, const auto& ws) {
                  return serve(ctx, thread_id, raw, *ws);
                });
}

// Takes a place and starts the task. The "{}" answer says only that the task has started: a dial
// that fails later reaches the log, not the asker.
link::Response Tunnels::Tunnel(const std::string& thread_id, const std::string& ticket,
                               const std::string& kind, ServeFn serve) {
  std::optional<Context> live = o_.LiveCtx ? o_.LiveCtx() : std::nullopt;
  {
    MutexLock lock(mu_);
    // The check and the increment share one lock, so two requests cannot both take the last place:
    // with 16 running, the next is refused. A missing or ended live context gets the same refusal.
    if (!live || live->Done() || lives_ >= kMaxLives) return link::Refuse(kTooMany);
    ++lives_;
  }
  Status started = tasks_.Start([this, ctx = *live, thread_id, ticket, kind, serve = std::move(serve)] {
    showLive(ctx, thread_id, ticket, kind, serve);
    // Locked only after showLive has returned, so a long tunnel doesn't block Lives or new
    // requests.
    MutexLock lock(mu_);
    --lives_;
  });
  tasks_.Reap();
  if (!started) {
    // The task will not run, so its own decrement never comes and the place is given back here.
    MutexLock lock(mu_);
    --lives_;
    return link::Refuse(kTooMany);
  }
  return link::Response{.data = RawJson{"{}"}};
}

// One tunnel from dial to drop, on a task of its own. The token identifies this computer to the
// hub and the ticket names the request being answered.
void Tunnels::showLive(const Context& ctx, const std::string& thread_id, const std::string& ticket,
                       const std::string& kind, const ServeFn& serve) {
  net::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + o_.Token}, {"X-Varnel-Ticket", ticket}};
  o.timeout = kDialLive;
  o.read_limit = kLiveReadLimit;
  Result<std::unique_ptr<net::WebSocket>> dialled = net::DialWebSocket(ctx, LiveURL(o_.HubURL), o);
  if (!dialled) {
    if (o_.Log)
      o_.Log->Warn(kWatcherFailed, {{"thread", thread_id}, {"kind", kind}, {"err", dialled.error()}});
    return;
  }
  std::shared_ptr<net::WebSocket> ws(std::move(*dialled));
  ws->SetReadLimit(kLiveReadLimit);
  Status served = serve(ctx, ws);
  // Once the live context has ended the goodbye is skipped and the socket dropped at once.
  if (!ctx.Done()) {
    // When serving ended because the peer closed, its code and reason are sent back, so 4400 is
    // answered with 4400. A clean end or another error closes with the normal code and no reason.
    std::optional<net::CloseInfo> closed = served ? std::nullopt : net::ClosedWith(served.error());
    ScopedContext c(WithTimeout(ctx, kCloseWait));
    // The socket is dropped below whatever the peer answers.
    (void)ws->Close(c, closed ? closed->code : net::kCloseNormal, closed ? closed->reason : "");
  }
  ws->Abort();
}

// Looks for a server on the port among those started from the thread's folders. Returns its host
// and "", or "" and the text to refuse with. Callers test the text and not the host, since
// PortAddrs also takes an empty host.
std::pair<std::string, std::string> Tunnels::ServerOf(const std::string& thread_id,
                                                      const std::string& work_dir, int port) {
  std::optional<std::string> folder = o_.AllowedFor ? o_.AllowedFor(thread_id, work_dir) : std::nullopt;
  if (!folder) return {"", kFolderGone};
  std::vector<std::string> folders{*folder};
  if (o_.RepoDirs) {
    for (const std::string& d : o_.RepoDirs(thread_id)) folders.push_back(d);
  }
  // Bounds the listing to 10 s, which the request waits for.
  ScopedContext ctx(WithTimeout(Context::Background(), kListServers));
  link::Servers found = o_.ListServers ? o_.ListServers(ctx, folders) : ListServers(ctx, folders);
  for (const link::Server& s : found.servers) {
    if (s.port == port) return {s.host, ""};
  }
  return {"", fmt::format("Port {} is not a server started from this session's folders.", port)};
}

// Serves a server of the thread's folders to a watcher. The off switch is read once, at the
// request; unlike in shareServe, nothing looks at it again while the tunnel runs.
link::Response Tunnels::portRequest(const std::string& thread_id, const link::Request& req,
                                    const Live& live) {
  if (portsOff()) return link::Refuse(portsOffText(o_.Name));
  std::optional<int> port = decimal(live.target);
  if (!port || *port < 1 || *port > 65535) return link::Refuse(kNotAPortNumber);
  auto [host, problem] = ServerOf(thread_id, req.work_dir, *port);
  if (!problem.empty()) return link::Refuse(problem);
  std::vector<std::string> addrs = PortAddrs(host, *port);
  net::yamux::Config mux = o_.Mux;
  // Copies the addresses and settings, since the task outlives this call. They are tried afresh
  // for each stream, so a server that restarts on the same port is found again.
  return Tunnel(thread_id, live.ticket, live.kind, [addrs, mux](const Context& ctx, const auto& ws) {
    return portmux::Serve(
        ctx, ws, [addrs](const Context& c) { return dialFirst(c, addrs); }, mux);
  });
}

link::Response Tunnels::sharePortRequest(const std::string& thread_id, const link::Request& req,
                                         const Live& live) {
  if (portsOff()) return link::Refuse(sharingOffText(o_.Name));
  std::optional<int> port = decimal(live.target);
  // Ports below 1024 are refused here, though portRequest takes them from 1.
  if (!port || *port < 1024 || *port > 65535) return link::Refuse(kNotShared);
  if (IsHubPort(o_.HubURL, *port)) {
    return link::Refuse(fmt::format("Port {} is Varnel's own hub here: it is not shared.", *port));
  }
  // Without a thread there are no folders to look in, so the range and the hub's port decide
  // alone. The host found is not used, because shareServe dials loopback only.
  if (!thread_id.empty()) {
    auto [host, problem] = ServerOf(thread_id, req.work_dir, *port);
    if (!problem.empty()) return link::Refuse(problem);
  }
  int p = *port;
  return Tunnel(thread_id, live.ticket, live.kind,
                [this, p](const Context& ctx, const auto& ws) { return shareServe(ctx, ws, p); });
}

// Runs one shared port until the peer, ctx or the off switch ends it. A watcher thread polls the
// switch beside portmux::Serve, and both run under a context of their own, so ending this share
// leaves ctx and the other tunnels alone.
Status Tunnels::shareServe(const Context& ctx, const std::shared_ptr<net::WebSocket>& ws, int port) {
  auto [mine, end] = WithCancel(ctx);
  const Clock& clock = o_.clock ? *o_.clock : RealClock();
  auto off = o_.PortsOff;
  std::string reason = fmt::format("Port sharing was turned off on {}.", o_.Name);
  std::thread watcher;
  try {
    watcher = std::thread([&clock, off, ws, reason, mine = mine, end = end] {
      // Wakes every 3 s, so a running share ends within about that time of the switch. The loop
      // stops when the share's context ends.
      while (clock.Sleep(mine, kSharingCheck)) {
        if (off && off()) {
          // The close goes out before end(), because the transport stops with the share's context
          // and the reason has to leave first. It gets a context of its own, bounded to 5 s.
          ScopedContext c(WithTimeout(Context::Background(), kCloseWait));
          // The session ends with the socket whether or not the hub answers.
          (void)ws->Close(c, kCloseSharingOff, reason);
          end();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    // No watcher exists to join on this path, so ending the context is all the cleanup needed.
    end();
    return Failf("ports: the sharing watcher could not start: {}", e.what());
  }
  // The count of open connections to the port, with its own lock.
  struct Count {
    Mutex mu;
    int n VARNEL_GUARDED_BY(mu) = 0;
  };
  // Shared, because the release function inside each open connection uses the count as well as the
  // dial function.
  auto count = std::make_shared<Count>();
  auto dial = [off, count, port](const Context& c) -> Result<std::unique_ptr<portmux::Conn>> {
    // Asked again for each stream, so no new connection slips in between the switch and the
    // watcher's next look.
    if (off && off()) return Failf("port sharing is off");
    {
      MutexLock lock(count->mu);
      // With eight open the ninth is refused. The place is taken before dialing and the lock let
      // go, because two addresses at 5 s each would otherwise hold up the other streams for up to
      // 10 s.
      if (count->n >= kShareConns) return Failf("too many connections");
      ++count->n;
    }
    auto release = [count] {
      MutexLock lock(count->mu);
      --count->n;
    };
    auto conn = dialFirst(c, {fmt::format("127.0.0.1:{}", port), fmt::format("[::1]:{}", port)});
    if (!conn) {
      // No Releasing exists yet to give the place back, so a failed dial must do it here.
      release();
      return Fail(conn.error());
    }
    return std::unique_ptr<portmux::Conn>(std::make_unique<Releasing>(std::move(*conn), release));
  };
  Status served = portmux::Serve(mine, ws, dial, o_.Mux);
  // Wakes the watcher from its sleep, so the join returns without waiting for the next look. The
  // join itself is needed: destroying a joinable thread ends the program.
  end();
  watcher.join();
  return served;
}

// Without a dial of its own it reaches shares through the hub, with copies of the URL and token
// kept in the function. The limit of 8 connections equals the one shareServe applies at the other
// end.
Shares::Shares(std::string hub_url, std::string token, const Clock* clock, forward::Dial dial) {
  if (!dial) {
    dial = [hub_url, token](const Context& ctx, const forward::Target& t) {
      return DialShare(ctx, hub_url, token, t);
    };
  }
  forwarder_ = std::make_unique<forward::Forwarder>(
      std::move(dial), forward::Limits{.MaxConns = 8, .IdleClose = minutes(5), .RefusedWait = seconds(10)},
      clock);
}

// The list is the complete wanted state, not a change to it: forwards whose id is missing from it
// stop, the rest are started, and each entry gets a state in the same order. An empty or "null"
// list therefore stops them all.
link::Response Shares::PortSharesRequest(const link::Request& req) {
  std::vector<PortShare> shares;
  if (!req.shares.empty() && req.shares.text != "null") {
    Result<std::vector<PortShare>> read = DecodeJson<std::vector<PortShare>>(req.shares.text);
    // Refused before anything is stopped, so a list that cannot be read leaves the running
    // forwards as they are.
    if (!read) return link::Refuse(kUnreadable);
    shares = std::move(*read);
  }
  std::vector<std::string> ids;
  // Takes the ids of invalid entries too, so a forward already running under such an id is not
  // stopped.
  for (const PortShare& s : shares) ids.push_back(s.id);
  // Stopping comes before starting, so a local port held by a dropped share can go to a new one in
  // the same request.
  forwarder_->StopWhere(
      [&](const forward::Forward& f) { return std::find(ids.begin(), ids.end(), f.share_id) == ids.end(); });
  PortSharesState out;
  auto valid = [](int p) { return p >= 1024 && p <= 65535; };
  for (const PortShare& s : shares) {
    if (s.id.empty() || !valid(s.port) || !valid(s.local_port)) {
      // Local port 0 stands for no port. One bad entry doesn't keep the others from starting.
      out.states.push_back(PortShareState{s.id, 0, kNotAShare});
      continue;
    }
    Result<forward::Forward> f =
        forwarder_->StartTarget(forward::Target{.ShareID = s.id, .Port = s.port}, s.local_port);
    if (!f) {
      out.states.push_back(PortShareState{s.id, 0, f.error().message()});
      continue;
    }
    // Reports the port the forwarder gives, not the one asked for, along with a problem it may
    // have noted although the start succeeded.
    out.states.push_back(PortShareState{s.id, f->local_port, f->problem});
  }
  Result<std::string> data = TryEncodeJson(out);
  if (!data) return link::Refuse("The answer could not be sent.");
  return link::Response{.data = RawJson{std::move(*data)}};
}

}  // namespace varnel::ports
