// The hub connection and the reconnect loop: Run dials, says hello, checks
// the welcome, runs the per-connection workers and feeds every frame to the
// dispatch; when a connection ends it dials again after a growing wait.
#include "internal/runner/hub_conn.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "internal/base/scope.h"
#include "internal/host/agents.h"
#include "internal/net/websocket.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kOtherPerson =
    "the hub says this machine belongs to another person; refusing to run";
constexpr std::string_view kNoWelcome = "the hub did not welcome this runner";
// How long a close handshake may take before the socket is dropped.
constexpr Duration kCloseWait = seconds(5);

// The always-present capability words, in the order hello sends them.
constexpr std::string_view kCapabilities[] = {
    "compact_first", "usage_source", "handoff_v2",  "caught_up",  "turn_ack",     "read_only",
    "secrets_m0",    "side_chat",    "port_shares", "chief_turn", "company_stop",
};

Status writeFrame(const Context& ctx, const Clock& clock, Duration limit, net::WebSocket& ws,
                  const Frame& f) {
  ScopedContext c(WithTimeout(ctx, limit, clock));
  return ws.WriteText(c, link::FrameText(f));
}

// The outbox's writer: a batch of frames in one write with one deadline.
Status writeFrames(const Context& ctx, const Clock& clock, Duration limit, net::WebSocket& ws,
                   std::span<const Frame* const> frames, size_t& written) {
  // The views point into these strings, so the list is completed before the first view is taken
  // and lives until WriteTexts returns. `written` is passed through to the caller, which hands it
  // on to the outbox.
  std::vector<std::string> texts;
  texts.reserve(frames.size());
  for (const Frame* f : frames) texts.push_back(link::FrameText(*f));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  ScopedContext c(WithTimeout(ctx, limit, clock));
  return ws.WriteTexts(c, views, written);
}

}  // namespace

std::string wsURL(std::string_view hub_url, std::string_view path) {
  while (!hub_url.empty() && hub_url.back() == '/') hub_url.remove_suffix(1);
  std::string u;
  if (hub_url.starts_with("https://")) {
    u = "wss://" + std::string(hub_url.substr(8));
  } else if (hub_url.starts_with("http://")) {
    u = "ws://" + std::string(hub_url.substr(7));
  } else {
    u = std::string(hub_url);
  }
  return u + std::string(path);
}

Error closeErr(const Error& err) {
  std::optional<net::CloseInfo> c = net::ClosedWith(err);
  if (c && c->code == kCloseNotPaired) return kErrNotPaired;
  if (c && c->code == kCloseOtherAgent) return kErrOtherAgent;
  return err;
}

bool claudeAtLeast(const std::vector<Agent>& agents, std::string_view version) {
  return std::any_of(agents.begin(), agents.end(), [&](const Agent& a) {
    return a.provider == "claude" && a.installed && versionAtLeast(a.version, version);
  });
}

// Repeats session() until the context ends, the hub refuses this machine for good, or the give-up
// time passes. Each of these exits goes through finish, and the Status returned is a failure, also
// after a plain cancel.
Status Runner::Run(const Context& ctx) {
  {
    MutexLock lock(mu_);
    live_.emplace(WithCancel(ctx));
    stopped_ = false;
  }
  // The order matters: shutdown and the last "down" report come while live_ is still set, and
  // live_ is cleared after them under the lock. The lock is not held during the first two, since
  // settle takes mu_ itself.
  auto finish = [&](Error err) -> Status {
    shutdown();
    settle();
    MutexLock lock(mu_);
    live_.reset();
    return Fail(std::move(err));
  };
  if (o_.StateStore) o_.StateStore->endLeftovers();

  Backoff backoff(o_.MinBackoff, o_.MaxBackoff);
  // Counting starts with Run, so a hub that is never reached also uses up GiveUpAfter.
  MonoTime last_success = clock().Now();
  for (;;) {
    SessionEnd end = session(ctx);
    if (ctx.Done()) break;
    if (Is(end.err, kErrNotPaired) || Is(end.err, kErrOtherAgent)) return finish(end.err);
    if (end.welcomed) {
      backoff.reset();
      // Taken when the welcomed connection ends, not when it began, so an hour spent connected
      // does not count towards giving up.
      last_success = clock().Now();
    } else {
      settle();
    }
    // Zero turns giving up off. The check runs only after a failed or ended session, so the limit
    // can be overshot by a whole back-off: with 3 s and attempts at 0, 0.6, 1.8 and 4.2 s, it is
    // the fourth that stops the run.
    if (o_.GiveUpAfter > Duration::zero() && clock().Since(last_success) >= o_.GiveUpAfter) {
      log().Warn("runner: the hub has not been reached for a long time; stopping",
                 {{"for", std::chrono::round<seconds>(clock().Since(last_success))}});
      return finish(kErrGaveUp);
    }
    log().Info("runner: not connected to the hub; trying again",
               {{"in", std::chrono::round<milliseconds>(backoff.current())}, {"err", end.err}});
    // The sleep uses wait(), which adds the jitter, while the log line above shows the bare
    // current() value. Growing after the sleep makes the first retry use the smallest wait.
    if (!clock().Sleep(ctx, backoff.wait(o_.Jitter))) break;
    backoff.grow();
  }
  Status ended = ctx.Err();
  return finish(ended ? kErrCanceled : ended.error());
}

// Runs one connection from dialling to its end and tells Run whether it was welcomed. The locals
// are destroyed in reverse order, which is the shutdown order on an early return: stop_pinger
// cancels the context, pinger is joined, and only then does dropper abort the socket.
Runner::SessionEnd Runner::session(const Context& ctx) {
  std::vector<Agent> agents = o_.Probe ? o_.Probe(ctx) : std::vector<Agent>{};
  withSteers(agents, o_.Agents);
  std::vector<Account> accounts = o_.Accounts ? o_.Accounts(ctx) : std::vector<Account>{};

  net::DialOptions dial;
  dial.headers = {{"Authorization", "Bearer " + o_.Token}};
  dial.timeout = kDialTimeout;
  dial.read_limit = kReadLimit;
  auto dialed = net::DialWebSocket(ctx, wsURL(o_.HubURL), dial);
  if (!dialed) {
    if (net::UpgradeStatus(dialed.error()) == 401) return {false, kErrNotPaired};
    return {false, dialed.error()};
  }
  // Ownership is shared because the pinger, conn_ and a caller inside sendFrameNow or Leaving may
  // each still hold the socket while this function is returning.
  std::shared_ptr<net::WebSocket> ws(std::move(*dialed));
  // Leaving the connection drops the socket at once, without a handshake.
  ScopeGuard dropper([&ws] { ws->Abort(); });
  ScopedContext conn(WithCancel(ctx));

  Hello h;
  h.name = o_.Name;
  h.os = o_.OS;
  h.version = o_.Version;
  h.agents = agents;
  h.accounts = std::move(accounts);
  {
    MutexLock lock(mu_);
    h.folders = configured_;
  }
  h.running = runningThreads();
  h.live = liveKinds();
  h.can = capabilities(agents);
  h.process = process_;
  h.renderer = renderer();
  h.tags = o_.Tags;
  for (const std::shared_ptr<Module>& m : modules_) m->hello(h);
  Result<Frame> hello = Encode("hello", "", "", "", h);
  if (!hello) return {false, hello.error()};
  if (Status st = writeFrame(conn, clock(), kWriteTimeout, *ws, *hello); !st) return {false, st.error()};

  // The hub's first frame is waited for as long as the socket lives. The
  // keep-alive runs from the hello on, so a hub that went away without
  // closing (a half-open socket) ends the wait with its unanswered ping;
  // the connection's end stops it before it is joined.
  std::jthread pinger;
  try {
    pinger = std::jthread([this, c = conn.ctx(), ws] { keepAlive(c, *ws); });
  } catch (const std::system_error& e) {
    return {false, Errorf("runner: start a thread: {}", e.what())};
  }
  ScopeGuard stop_pinger([&conn] { conn.Cancel(); });
  Result<net::Message> first = ws->Read(conn);
  if (!first) return {false, closeErr(first.error())};
  Result<Frame> wf = link::ParseFrame(first->data);
  if (!wf || wf->type != "welcome" || wf->data.empty()) return {false, Error(std::string(kNoWelcome))};
  Result<Welcome> w = DecodeJson<Welcome>(wf->data.text);
  if (!w) return {false, Error(std::string(kNoWelcome))};
  if (w->user_id != o_.UserID) return {false, Error(std::string(kOtherPerson))};
  // Encoded before takeWelcome, so a failure here still counts as not welcomed and no "up" report
  // has to be taken back.
  Result<Frame> caught_up = Encode("caught_up", "", "", "", link::Empty{});
  if (!caught_up) return {false, caught_up.error()};

  takeWelcome(conn, *w);
  std::vector<std::jthread> loops;
  // Declared before the writer thread, which assigns it by reference, so it outlives that thread
  // on every way out.
  Status drained;
  std::jthread writer;
  // A thread that cannot be had now ends this connection with that error,
  // and the connection's end stops the threads already started before they
  // are joined; the reconnect tries again.
  auto noThread = [&](const std::system_error& e) -> SessionEnd {
    // Cancelling comes before clearing, since destroying a jthread joins it and the loops end only
    // with their context. The "down" report is needed because takeWelcome has already reported
    // "up".
    conn.Cancel();
    loops.clear();
    {
      MutexLock lock(conn_mu_);
      conn_.reset();
    }
    connection(false);
    return {true, Errorf("runner: start a thread: {}", e.what())};
  };
  try {
    // A negative LimitsEvery switches this loop off; zero still starts it.
    if (o_.LimitsLoop && o_.LimitsEvery >= Duration::zero()) {
      loops.emplace_back([this, c = conn.ctx()] { o_.LimitsLoop(c); });
    }
    if (o_.Vitals) loops.emplace_back([this, c = conn.ctx()] { vitalsLoop(c); });
  } catch (const std::system_error& e) {
    return noThread(e);
  }
  {
    MutexLock lock(conn_mu_);
    conn_ = ws;
  }
  // The mark goes into the outbox before the writer starts, so it takes its place behind the
  // frames already queued and is sent by the same writer as they are.
  out_.mark(std::move(*caught_up));
  try {
    writer = std::jthread([&] {
      drained = out_.drainBatches(
          conn, [this, &ws](const Context& c, std::span<const Frame* const> frames, size_t& written) {
            return writeFrames(c, clock(), kWriteTimeout, *ws, frames, written);
          });
    });
  } catch (const std::system_error& e) {
    return noThread(e);
  }

  Error read_err;
  for (;;) {
    Result<net::Message> m = ws->Read(conn);
    if (!m) {
      read_err = m.error();
      break;
    }
    Result<Frame> f = link::ParseFrame(m->data);
    if (!f) {
      log().Warn("runner: a frame from the hub could not be read; it was dropped",
                 {{"type", link::FrameTypeOf(m->data)}, {"err", f.error()}});
      // One unreadable frame does not cost the connection; the loop reads on.
      continue;
    }
    handle(conn, *f);
  }
  // The writer and the loops wait on this context, so it must be cancelled before they are joined.
  // conn_ is emptied after that, and only then is "down" reported, so a callback that sends
  // directly finds no socket left from this connection.
  conn.Cancel();
  writer.join();
  loops.clear();
  {
    MutexLock lock(conn_mu_);
    conn_.reset();
  }
  connection(false);
  return {true, closeErr(read_err)};
}

// With Live set and LiveKinds {"screen", "port"} and a device host, the answer is {"port",
// "device"}: "screen" is dropped, "device" is added and "port" is not repeated. Without Live the
// configured kinds are ignored, but "port" is still offered.
std::vector<std::string> Runner::liveKinds() const {
  std::vector<std::string> kinds;
  if (o_.Live) {
    for (const std::string& k : o_.LiveKinds) {
      if (k != "screen") kinds.push_back(k);
    }
  }
  auto lacks = [&](std::string_view k) { return std::find(kinds.begin(), kinds.end(), k) == kinds.end(); };
  if (o_.Devices && lacks("device")) kinds.emplace_back("device");
  if (lacks("port")) kinds.emplace_back("port");
  return kinds;
}

// The fixed words come first and the conditional ones are appended in the order of the checks, so
// the position of a later word depends on which options are set.
std::vector<std::string> Runner::capabilities(const std::vector<Agent>& agents) {
  std::vector<std::string> can(std::begin(kCapabilities), std::end(kCapabilities));
  if (o_.StateStore && o_.StateStore->knowsInstance()) can.emplace_back("end_leftovers");
  if (o_.Devices) can.emplace_back("devices");
  if (RunsDeployments(o_.Deploy, o_.Tags)) {
    can.insert(can.end(), {"deploy_jobs", "deploy_logs", "deploy_containers"});
  }
  if (o_.OnNotify) can.emplace_back("notify");
  if (claudeAtLeast(agents, kGuestClaudeVersion)) can.emplace_back("guest_sessions");
  return can;
}

void Runner::takeWelcome(const Context& conn_ctx, const Welcome& w) {
  log().Info("runner: connected to the hub", {{"hub", o_.HubURL}, {"machine", w.machine_id}});
  // A welcome without the field leaves the earlier mark alone, so it carries over from the
  // previous connection.
  if (w.lent) not_lent_.store(!*w.lent);
  if (w.open_to_others && o_.OnOpenToOthers) o_.OnOpenToOthers(*w.open_to_others);
  if (o_.OnHubNotifies) o_.OnHubNotifies(w.notifies);
  // Modules see the welcome before OnConnection(true) runs. conn_ is not set yet at this point, so
  // sendFrameNow drops what is sent from here.
  for (const std::shared_ptr<Module>& m : modules_) m->welcomed(conn_ctx, w);
  connection(true);
}

// A silent hub is noticed at most 45 s after the last sleep began: 30 s until the ping and 15 s
// for its answer, then up to 5 s for the close. That close is what ends the blocked read in
// session.
void Runner::keepAlive(const Context& ctx, net::WebSocket& ws) {
  for (;;) {
    if (!clock().Sleep(ctx, kPingEvery)) return;
    Status st;
    {
      ScopedContext answer(WithTimeout(ctx, kPingAnswer, clock()));
      st = ws.Ping(answer);
    }
    // A ping that failed because the connection was ending anyway says nothing about the hub, so
    // no close is sent for it.
    if (ctx.Done()) return;
    if (!st) {
      ScopedContext closing(WithTimeout(ctx, kCloseWait, clock()));
      (void)ws.Close(closing, net::kCloseGoingAway, "no answer to ping");
      return;
    }
  }
}

// What the trash of removed session folders holds, read afresh for each
// reading; 0 without a state file.
std::int64_t Runner::trashBytes() {
  StateRecords* store = o_.StateStore ? o_.StateStore->store() : nullptr;
  return store != nullptr ? store->trashBytes() : 0;
}

void Runner::vitalsLoop(const Context& ctx) {
  auto pids = [this] { return o_.Sessions ? o_.Sessions->agentPIDs() : std::map<std::string, int>{}; };
  // The first reading only primes the counters that need two readings.
  (void)o_.Vitals->Read(ctx, pids());
  if (!clock().Sleep(ctx, seconds(1))) return;
  for (;;) {
    // The interval is fixed before the reading, so the frame states the same wait that follows it.
    Duration every = vitals_.pace(clock().Now());
    Result<RawJson> v = o_.Vitals->Read(ctx, pids());
    // A reading taken while the connection ended is not sent.
    if (ctx.Done()) return;
    if (v && !v->empty()) sendFrameNow(Frame{"vitals", "", "", "", WithPace(*v, every, trashBytes())});
    if (!vitals_.wait(ctx, clock(), every)) return;
  }
}

// Bypasses the outbox: without a connection the frame is dropped, and a failed write is not
// repeated. The pointer is copied under the lock and the write runs outside it, so a slow hub does
// not block others that need conn_mu_.
void Runner::sendFrameNow(const Frame& frame) {
  std::shared_ptr<net::WebSocket> ws;
  {
    MutexLock lock(conn_mu_);
    ws = conn_;
  }
  if (!ws) return;
  (void)writeFrame(Context::Background(), clock(), kDirectTimeout, *ws, frame);
}

void Runner::Leaving(std::string_view reason) {
  std::shared_ptr<net::WebSocket> ws;
  {
    MutexLock lock(conn_mu_);
    ws = conn_;
  }
  if (!ws) return;
  ScopedContext closing(WithTimeout(Context::Background(), kCloseWait, clock()));
  (void)ws->Close(closing, kCloseLeaving, reason);
}

// mu_ is released before the callback, so a callback that calls back into a method taking mu_ does
// not deadlock.
void Runner::connection(bool up) {
  {
    MutexLock lock(mu_);
    reported_up_ = up;
  }
  if (o_.OnConnection) o_.OnConnection(up);
}

// Reports "down" only if "up" was the last report. After a welcomed session this does nothing,
// because session has reported the end itself.
void Runner::settle() {
  bool was_up;
  {
    MutexLock lock(mu_);
    was_up = reported_up_;
  }
  if (was_up) connection(false);
}

}  // namespace varnel::runner
