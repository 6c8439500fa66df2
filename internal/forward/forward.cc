#include "internal/forward/forward.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/workers.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"

namespace varnel::forward {

namespace {

constexpr Duration kProbe = milliseconds(200);
constexpr Duration kDialTime = seconds(15);
constexpr Duration kOpenAfter = milliseconds(300);
constexpr char kNotAPort[] = "That is not a port.";
constexpr char kNoPort[] = "No port was free on this computer: ";
constexpr char kUnreachable[] = "Varnel could not reach the session's computer: ";
constexpr char kEnded[] = "The connection to the session's computer ended.";

bool validPort(int p) { return p >= 1 && p <= 65535; }

std::string closeReason(const portmux::Session& s) {
  std::string r = s.CloseReason();
  return r.empty() ? kEnded : r;
}

}  // namespace

bool PortFree(int port) {
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    if (auto c = net::Conn::Dial(Context::Background(), fmt::format("{}:{}", host, port), kProbe)) {
      (*c)->Close();
      return false;
    }
  }
  auto ln = net::Listener::Listen(fmt::format("[::1]:{}", port));
  if (ln) {
    (*ln)->Close();
    return true;
  }
  return ln.error().message().find(std::strerror(EADDRINUSE)) == std::string::npos;
}

struct Forwarder::Settings {
  Dial dial;
  Limits limits;
  const Clock* clock;
  net::yamux::Config tunnel;
};

struct Forwarder::Entry : std::enable_shared_from_this<Entry> {
  Entry(std::shared_ptr<Settings> s, std::unique_ptr<net::Listener> l, Target t)
      : settings(std::move(s)), ln(std::move(l)), target(std::move(t)), port(ln->Port()) {
    auto [c, end] = WithCancel(Context::Background());
    ctx = c;
    end_ctx = end;
  }

  const std::shared_ptr<Settings> settings;
  const std::unique_ptr<net::Listener> ln;
  const Target target;
  const int port;
  Context ctx{nullptr};
  CancelFunc end_ctx;

  // The count of served connections has a lock of its own: the forward's
  // lock is held while a tunnel is dialled, and a connection over the
  // limit is turned away at once, not after the dial.
  Mutex count_mu;
  int active VARNEL_GUARDED_BY(count_mu) = 0;
  Mutex mu;
  std::shared_ptr<portmux::Session> tunnel VARNEL_GUARDED_BY(mu);
  std::string problem VARNEL_GUARDED_BY(mu);
  std::optional<MonoTime> refused VARNEL_GUARDED_BY(mu);
  std::unique_ptr<Timer> idle VARNEL_GUARDED_BY(mu);
  uint64_t next_conn VARNEL_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::pair<std::shared_ptr<portmux::Conn>, std::shared_ptr<portmux::Conn>>> conns
      VARNEL_GUARDED_BY(mu);
  // Last, so its workers are joined before the state they use goes.
  Workers workers;

  Forward snapshot() VARNEL_EXCLUDES(mu) {
    MutexLock lock(mu);
    return Forward{.thread_id = target.ThreadID,
                   .share_id = target.ShareID,
                   .port = target.Port,
                   .local_port = port,
                   .url = fmt::format("http://localhost:{}", port),
                   .problem = problem};
  }

  void start() {
    if (!workers.Start([this] { accept(); })) ln->Close();
  }

  void accept() {
    for (;;) {
      auto c = ln->Accept(Context::Background());
      if (!c) return;
      std::shared_ptr<portmux::Conn> local = portmux::TCP(std::move(*c));
      if (!workers.Start([this, local] { serve(local); })) local->Close();
      workers.Reap();
    }
  }

  void serve(const std::shared_ptr<portmux::Conn>& local) {
    const int max = settings->limits.MaxConns;
    if (max > 0) {
      MutexLock lock(count_mu);
      if (active >= max) {
        lock.Unlock();
        local->Close();
        return;
      }
      ++active;
    }
    serveAdmitted(local);
    if (max > 0) {
      MutexLock lock(count_mu);
      --active;
    }
  }

  void serveAdmitted(const std::shared_ptr<portmux::Conn>& local) {
    Result<std::shared_ptr<portmux::Session>> t = session();
    if (!t) {
      local->Close();
      return;
    }
    Result<std::unique_ptr<portmux::Conn>> st = (*t)->Open(ctx);
    if (!st) {
      // A tunnel that has ended is replaced by a new one, once.
      t = session();
      if (t) st = (*t)->Open(ctx);
      if (!t || !st) {
        local->Close();
        return;
      }
    }
    std::shared_ptr<portmux::Conn> stream = std::move(*st);
    uint64_t id = 0;
    std::unique_ptr<Timer> stale;
    {
      MutexLock lock(mu);
      if (ctx.Done()) {
        lock.Unlock();
        local->Close();
        stream->Close();
        return;
      }
      id = ++next_conn;
      conns[id] = {local, stream};
      stale = std::move(idle);
    }
    if (stale) stale->Stop();
    portmux::Pipe(*local, *stream);
    MutexLock lock(mu);
    conns.erase(id);
    if (settings->limits.IdleClose > Duration::zero() && conns.empty() && !ctx.Done()) {
      std::weak_ptr<Entry> weak = weak_from_this();
      // The timer's thread only hands the close to a worker: the close
      // takes the lock, which a dial may hold for seconds.
      idle = settings->clock->AfterFunc(settings->limits.IdleClose, [weak] {
        if (auto e = weak.lock()) (void)e->workers.Start([raw = e.get()] { raw->closeIdle(); });
      });
    }
  }

  Result<std::shared_ptr<portmux::Session>> session() VARNEL_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (tunnel && !tunnel->Done().Done()) return tunnel;
    tunnel.reset();
    TRY(ctx.Err());
    const Limits& lim = settings->limits;
    if (lim.RefusedWait > Duration::zero() && refused && settings->clock->Since(*refused) < lim.RefusedWait)
      return Fail(Error(problem));
    ScopedContext dial_ctx(WithTimeout(ctx, kDialTime, *settings->clock));
    Result<std::shared_ptr<net::WebSocket>> ws = settings->dial(dial_ctx, target);
    if (!ws) {
      problem = kUnreachable + ws.error().message();
      return Fail(ws.error());
    }
    Result<std::unique_ptr<portmux::Session>> made = portmux::Session::Client(ctx, *ws, settings->tunnel);
    if (!made) {
      problem = kUnreachable + made.error().message();
      return Fail(made.error());
    }
    std::shared_ptr<portmux::Session> s = std::move(*made);
    // Open once it stays up for 300 ms; refused when it ends sooner.
    {
      ScopedContext wait(WithTimeout(ctx, kOpenAfter, *settings->clock));
      auto [ended, end] = WithCancel(wait);
      StopFunc on_end = s->Done().AfterFunc(end);
      lock.Unlock();
      ended.Wait();
      lock.Lock();
      on_end();
      end();
    }
    if (ctx.Done()) {
      lock.Unlock();
      s->Close();
      return Fail(ctx.Err().error());
    }
    if (s->Done().Done()) {
      problem = closeReason(*s);
      refused = settings->clock->Now();
      return Fail(Error(problem));
    }
    problem.clear();
    refused.reset();
    tunnel = s;
    // Without its watcher the tunnel still serves; its end is then only
    // noticed by the next connection.
    (void)workers.Start([this, s] { watch(s); });
    return s;
  }

  // Notes why the tunnel ended, when it ends while the forward lives.
  void watch(const std::shared_ptr<portmux::Session>& s) VARNEL_EXCLUDES(mu) {
    auto [either, end] = WithCancel(ctx);
    StopFunc stop = s->Done().AfterFunc(end);
    either.Wait();
    stop();
    end();
    if (ctx.Done() || !s->Done().Done()) return;
    MutexLock lock(mu);
    if (tunnel == s) problem = closeReason(*s);
  }

  void closeIdle() VARNEL_EXCLUDES(mu) {
    std::shared_ptr<portmux::Session> t;
    {
      MutexLock lock(mu);
      if (!conns.empty() || !tunnel) return;
      t = std::move(tunnel);
    }
    t->Close();
  }

  void close() VARNEL_EXCLUDES(mu) {
    end_ctx();
    ln->Close();
    std::shared_ptr<portmux::Session> t;
    std::map<uint64_t, std::pair<std::shared_ptr<portmux::Conn>, std::shared_ptr<portmux::Conn>>> open;
    std::unique_ptr<Timer> stale;
    {
      MutexLock lock(mu);
      t = std::move(tunnel);
      open.swap(conns);
      stale = std::move(idle);
    }
    if (stale) stale->Stop();
    if (t) t->Close();
    for (auto& [id, pair] : open) {
      pair.first->Close();
      pair.second->Close();
    }
    // Every worker ends now: the listener, the tunnel and the connections
    // are closed, and a dial in flight ends with the context.
    workers.JoinAll();
  }
};

Forwarder::Forwarder(Dial dial, Limits limits, const Clock* clock, net::yamux::Config tunnel)
    : settings_(std::make_shared<Settings>(
          Settings{std::move(dial), limits, clock ? clock : &RealClock(), tunnel})) {}

Forwarder::~Forwarder() { StopAll(); }

Result<Forward> Forwarder::StartTarget(const Target& target, int local_port) {
  if (!validPort(target.Port) || !validPort(local_port)) return Fail(Error(kNotAPort));
  MutexLock lock(mu_);
  for (auto& [port, e] : entries_) {
    if (e->target == target) return e->snapshot();
  }
  std::unique_ptr<net::Listener> ln;
  if (PortFree(local_port)) {
    if (auto l = net::Listener::Listen(fmt::format("127.0.0.1:{}", local_port))) ln = std::move(*l);
  }
  if (!ln) {
    auto l = net::Listener::Listen("127.0.0.1:0");
    if (!l) return Fail(Wrap(l.error(), std::string_view(kNoPort, sizeof kNoPort - 3)));
    ln = std::move(*l);
  }
  auto e = std::make_shared<Entry>(settings_, std::move(ln), target);
  entries_[e->port] = e;
  e->start();
  return e->snapshot();
}

Result<Forward> Forwarder::Start(const std::string& thread_id, int port) {
  return StartTarget(Target{.ThreadID = thread_id, .Port = port}, port);
}

std::vector<Forward> Forwarder::List() const {
  MutexLock lock(mu_);
  std::vector<Forward> out;
  for (const auto& [port, e] : entries_) out.push_back(e->snapshot());
  return out;
}

bool Forwarder::Stop(int local_port) {
  std::shared_ptr<Entry> e;
  {
    MutexLock lock(mu_);
    auto it = entries_.find(local_port);
    if (it == entries_.end()) return false;
    e = std::move(it->second);
    entries_.erase(it);
  }
  e->close();
  return true;
}

int Forwarder::StopWhere(const std::function<bool(const Forward&)>& test) {
  std::vector<std::shared_ptr<Entry>> gone;
  {
    MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (test(it->second->snapshot())) {
        gone.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : gone) e->close();
  return static_cast<int>(gone.size());
}

void Forwarder::StopAll() {
  std::map<int, std::shared_ptr<Entry>> gone;
  {
    MutexLock lock(mu_);
    gone.swap(entries_);
  }
  for (auto& [port, e] : gone) e->close();
}

}  // namespace varnel::forward
