#include "desktop/internal/shelllink/server.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/queue.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/net/tcp.h"

namespace varnel::desktop::shelllink {

const Error kErrNoWindow = Error::Sentinel("shelllink: Varnel's window is not running");

namespace {
constexpr size_t kSecretHalf = 26;
constexpr char kStateFile[] = "/core.json";

// The delegate of a server made without one.
Delegate& noDelegate() {
  static Delegate none;
  return none;
}
}  // namespace

Result<RawJson> Delegate::Handle(const Message&) { return RawJson{}; }
void Delegate::OnStop(const Message&) {}

// One accepted connection. Closed at most once: the socket shuts, waiting
// calls fail, the handler ends.
struct Server::Conn {
  explicit Conn(std::unique_ptr<net::Conn> s) : sock(std::move(s)), life(WithCancel(Context::Background())) {
    turn.Notify();
  }

  const Context& ctx() const { return life.ctx(); }
  void close() {
    if (!gone.Close()) return;
    life.Cancel();
    sock->Close();
    queue.Close();
  }

  std::unique_ptr<net::Conn> sock;
  ScopedContext life;  // ends when the connection is gone
  Latch gone;
  // The right to write, taken by one writer at a time so each message
  // leaves whole. A signal rather than a lock: a writer waiting for its
  // turn behind a slow write still ends with its context.
  Signal turn;
  Mutex mu;
  std::map<std::string, std::shared_ptr<Queue<Message>>> pending VARNEL_GUARDED_BY(mu);
  Queue<Message> queue{kHandlerQueue};
  // Until its first line is read: `waiting`; `reading` once its worker has
  // begun to read that line. Only a connection that is both may give way to
  // a newer one: one whose worker has not begun has had no chance to read
  // the line its shell may already have sent.
  std::atomic<bool> waiting{true};
  std::atomic<bool> reading{false};
};

Server::Server(Options o)
    : o_(std::move(o)),
      delegate_(o_.delegate ? *o_.delegate : noDelegate()),
      clock_(o_.clock ? *o_.clock : RealClock()),
      log_(o_.log ? o_.log : Logger::Default()),
      serving_(WithCancel(Context::Background())) {}

Server::~Server() { Join(); }

void Server::Join() {
  Close();
  if (accept_.joinable()) accept_.join();
  // A connection accepted while Close ran was not closed by it: with the
  // accept worker ended, the list is complete now.
  closeAll();
  workers_.JoinAll();
}

void Server::closeAll() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    MutexLock lock(conns_mu_);
    for (auto& weak : conns_) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->close();
}

Status Server::Start() {
  auto ln = net::Listener::Listen("127.0.0.1:0");
  if (!ln) return Fail(Wrap(ln.error(), "shelllink: listen"));
  State st{
      .addr = (*ln)->Addr(),
      .secret = RandomBase32(kSecretHalf) + RandomBase32(kSecretHalf),
      .pid = static_cast<int64_t>(getpid()),
      .version = o_.version,
  };
  Status made = MakeDirs(o_.dir, 0700);
  if (made) {
    made = WriteFileAtomic(
        o_.dir + kStateFile, EncodeJson(st),
        WriteOptions{.mode = 0600, .temp_prefix = ".core-", .temp_suffix = ".json", .flush = Flush::kNone});
  }
  if (!made) {
    (*ln)->Close();
    return Fail(Wrap(made.error(), "shelllink: write core.json"));
  }
  ln_ = std::move(*ln);
  state_ = std::move(st);
  {
    MutexLock lock(mu_);
    listening_ = true;
  }
  accept_ = std::jthread([this] { acceptLoop(); });
  return OkStatus();
}

State Server::state() const { return state_; }

void Server::Leave() {
  {
    MutexLock lock(mu_);
    if (stopped_ || !listening_) return;
    stopped_ = true;
  }
  ln_->Close();
  serving_.Cancel();
  // Another core may have taken the folder meanwhile: its file stays.
  auto now = ReadState(o_.dir);
  if (now && *now == state_) std::remove((o_.dir + kStateFile).c_str());
}

void Server::Close() {
  Leave();
  closeAll();
}

void Server::reapWorkers() {
  workers_.Reap();
  MutexLock lock(conns_mu_);
  conns_.remove_if([](const std::weak_ptr<Conn>& c) { return c.expired(); });
}

void Server::noteAcceptError(const std::string& text) {
  if (text == accept_error_) return;
  accept_error_ = text;
  if (!text.empty()) log_->Warn("shelllink: accept", {{"err", text}});
}

void Server::acceptLoop() {
  for (;;) {
    reapWorkers();
    auto sock = ln_->Accept(serving_);
    if (!sock) {
      if (serving_.ctx().Done() || Is(sock.error(), net::kErrNetClosed)) return;
      noteAcceptError(sock.error().message());
      reapWorkers();
      if (!clock_.Sleep(serving_, milliseconds(100))) return;
      continue;
    }
    // Workers that ended while this accept waited give back their stacks
    // before the next one is made.
    reapWorkers();
    // Without room the connection waits, before it has a worker, until one
    // of the waiting ones can give way (or has gone); the ones behind it
    // wait in the listener's queue meanwhile.
    while (!makeRoom()) {
      if (!room_.Wait(serving_)) return;
    }
    auto c = std::make_shared<Conn>(std::move(*sock));
    {
      MutexLock lock(conns_mu_);
      conns_.push_back(c);
    }
    // The worker holds the only share of the connection, so it is freed
    // the moment the worker is done with it. Without a thread for it, this
    // connection goes with the function that held it; the others go on.
    Status started = workers_.Start([this, c = std::move(c)]() mutable { serve(std::move(c)); });
    noteAcceptError(started ? "" : started.error().message());
  }
}

bool Server::makeRoom() {
  std::vector<std::shared_ptr<Conn>> reading;
  {
    MutexLock lock(conns_mu_);
    size_t waiting = 0;
    // conns_ is in the order of accepting, so the first found is the oldest.
    for (const auto& weak : conns_) {
      auto c = weak.lock();
      if (!c || !c->waiting.load() || c->gone.Closed()) continue;
      ++waiting;
      if (c->reading.load()) reading.push_back(std::move(c));
    }
    if (waiting < kMaxWaitingFirstLine) return true;
  }
  if (reading.empty()) return false;
  // One whose line has arrived but is not read yet (its worker has not run
  // since, on a busy machine) is not silent: the oldest with no bytes
  // waiting gives way, the oldest of all only when each has some.
  auto quiet = std::ranges::find_if(reading, [](const auto& c) { return !c->sock->BytesInSocket(); });
  (quiet != reading.end() ? *quiet : reading.front())->close();
  return true;
}

void Server::serve(std::shared_ptr<Conn> c) {
  Result<std::string> line = [&] {
    ScopeGuard read([this, &c] {
      c->waiting.store(false);
      room_.Notify();
    });
    ScopedContext first(WithTimeout(c->ctx(), o_.first_line_time, clock_));
    c->reading.store(true);
    room_.Notify();
    return c->sock->ReadLine(first, kMaxFirstLine);
  }();
  if (!line) return c->close();
  auto first = DecodeJson<FirstLine>(*line);
  if (!first || !ConstantTimeEqual(first->secret, state_.secret)) return c->close();
  if (first->probe) {
    (void)write(c, Message{.kind = "welcome", .data = {EncodeJson(Welcome{.version = o_.version})}});
    return c->close();
  }
  attach(c);
}

void Server::attach(const std::shared_ptr<Conn>& c) {
  Welcome w{.version = o_.version};
  w.shell = delegate_.Welcome();
  if (!write(c, Message{.kind = "welcome", .data = {EncodeJson(w)}})) return c->close();

  std::shared_ptr<Conn> prev;
  std::optional<ShellStatus> status;
  std::string show;
  MonoTime show_at{};
  {
    MutexLock lock(mu_);
    if (stopped_) return c->close();
    prev = std::exchange(shell_, c);
    focused_ = false;
    status = status_;
    show = std::exchange(show_, std::string());
    show_at = show_at_;
  }
  if (prev) {
    prev->close();
    delegate_.OnReplace();
  }
  if (status) (void)sendStatus(c, *status);
  if (!show.empty() && clock_.Now() - show_at <= kShowKeep) {
    (void)write(c, Message{.kind = "show", .data = {EncodeJson(UrlData{show})}});
  }
  delegate_.OnAttach();

  std::jthread handler;
  try {
    handler = std::jthread([this, c] { handleLoop(c); });
  } catch (const std::system_error& e) {
    log_->Warn("shelllink: the shell's connection ended",
               {{"err", fmt::format("no worker for its messages: {}", e.what())}});
    return detach(c);
  }
  readLoop(c);
  // The handler ends before the detach is told, so a message it was still
  // handling (a late "ready") cannot act after it.
  c->close();
  handler.join();
  detach(c);
}

void Server::readLoop(const std::shared_ptr<Conn>& c) {
  for (;;) {
    auto line = c->sock->ReadLine(c->ctx(), kMaxLine);
    if (!line) {
      const Error& err = line.error();
      if (!c->gone.Closed() && !Is(err, net::kErrEOF) && !Is(err, net::kErrNetClosed)) {
        log_->Warn("shelllink: the shell's connection ended", {{"err", err}});
      }
      return;
    }
    auto m = DecodeJson<Message>(*line);
    if (!m) {
      // Skipped, never silently: the shell's bug shows in the log.
      log_->Warn("shelllink: a line from the shell could not be read", {{"err", m.error()}});
      continue;
    }
    if (!m->id.empty()) {
      std::shared_ptr<Queue<Message>> waiter;
      {
        MutexLock lock(c->mu);
        if (auto it = c->pending.find(m->id); it != c->pending.end()) {
          waiter = std::move(it->second);
          c->pending.erase(it);
        }
      }
      if (waiter) {
        waiter->TryPush(std::move(*m));
        continue;
      }
      if (m->id.starts_with("core-")) continue;  // an answer that came too late
    }
    if (m->kind == "stop") delegate_.OnStop(*m);
    if (!c->queue.Push(c->ctx(), std::move(*m))) return;
  }
}

void Server::handleLoop(const std::shared_ptr<Conn>& c) {
  for (;;) {
    auto m = c->queue.Pop(c->ctx());
    if (!m || c->gone.Closed()) return;
    Result<RawJson> answer = delegate_.Handle(*m);
    if (m->id.empty()) continue;
    Message reply{.id = m->id, .kind = m->kind};
    if (answer) {
      reply.data = std::move(*answer);
    } else {
      reply.error = answer.error().message();
    }
    (void)write(c, reply);
  }
}

void Server::detach(const std::shared_ptr<Conn>& c) {
  c->close();
  bool tell = false;
  {
    MutexLock lock(mu_);
    if (shell_ == c) {
      shell_.reset();
      focused_ = false;
      tell = !stopped_;
    }
  }
  if (tell) delegate_.OnDetach();
}

Status Server::write(const std::shared_ptr<Conn>& c, const Message& m, const Context& caller) {
  std::string text = TRY(TryEncodeJson(m));
  text.push_back('\n');
  ScopedContext ctx(WithTimeout(c->ctx(), kWriteTime, clock_));
  {
    // The turn is waited for with the caller's context too; the write
    // itself has only its own 5 s, so no line is ever cut.
    auto [turn_ctx, cancel_turn] = WithCancel(ctx);
    ScopedContext turn(std::pair{turn_ctx, cancel_turn});
    StopFunc on_caller = caller.AfterFunc([cancel = cancel_turn] { cancel(); });
    Status got = c->turn.Wait(turn);
    on_caller();
    if (!got) {
      if (caller.Done() && !ctx.ctx().Done()) return caller.Err();
      c->close();  // late: the write before it is stuck
      return Fail(kErrNoWindow);
    }
  }
  Status wrote = c->sock->Write(ctx, text);
  c->turn.Notify();
  if (!wrote) {
    c->close();
    return Fail(kErrNoWindow);
  }
  return OkStatus();
}

std::shared_ptr<Server::Conn> Server::attached() const {
  MutexLock lock(mu_);
  return shell_;
}

bool Server::Attached() const { return attached() != nullptr; }

Status Server::Send(std::string_view kind, const RawJson& data) {
  auto c = attached();
  if (!c) return Fail(kErrNoWindow);
  return write(c, Message{.kind = std::string(kind), .data = data});
}

Result<RawJson> Server::CallRaw(const Context& ctx, std::string_view kind, const RawJson& args) {
  std::shared_ptr<Conn> c;
  std::string id;
  {
    MutexLock lock(mu_);
    c = shell_;
    if (!c) return Fail(kErrNoWindow);
    id = "core-" + std::to_string(++next_id_);
  }
  auto answer = std::make_shared<Queue<Message>>(1);
  {
    MutexLock lock(c->mu);
    c->pending[id] = answer;
  }
  ScopeGuard unregister([&c, &id] {
    MutexLock lock(c->mu);
    c->pending.erase(id);
  });

  TRY(write(c, Message{.id = id, .kind = std::string(kind), .data = args}, ctx));
  // The connection's end cancels the wait. The wake-up may run on the
  // closing thread while this call returns, so it holds its own share of
  // the cancel function and nothing of this frame.
  auto [wait_ctx, cancel_wait] = WithCancel(ctx);
  ScopedContext wait(std::pair{wait_ctx, cancel_wait});
  StopFunc on_gone = c->ctx().AfterFunc([cancel = cancel_wait] { cancel(); });
  auto got = answer->Pop(wait);
  on_gone();
  if (!got) {
    if (c->gone.Closed()) return Fail(kErrNoWindow);
    Status why = ctx.Err();
    return Fail(why ? got.error() : why.error());
  }
  if (!got->error.empty()) return Fail(Error(got->error));
  return std::move(got->data);
}

Status Server::sendStatus(const std::shared_ptr<Conn>& c, const ShellStatus& st) {
  return write(c, Message{.kind = "status", .data = {EncodeJson(st)}});
}

void Server::Show(const std::string& url) {
  if (Send("show", {EncodeJson(UrlData{url})})) return;
  MutexLock lock(mu_);
  show_ = url;
  show_at_ = clock_.Now();
}

Result<std::string> Server::PickFolder() {
  PathData answer;
  TRY(Call(Context::Background(), "pick_folder", {}, &answer));
  return answer.path;
}

Status Server::Notify(const Notification& n) { return Send("notify", {EncodeJson(n)}); }

void Server::Changed(const CoreStatus& cs) {
  ShellStatus st{
      .line = cs.line,
      .phase = cs.phase,
      .paused = cs.paused,
      .working = cs.working,
      .waiting = cs.waiting,
      .badge = cs.badge,
      .hub = cs.hub,
      .notify = delegate_.NotifyOn(),
      .awake = delegate_.AwakeOn(),
      .ports = delegate_.PortsOn(),
  };
  std::shared_ptr<Conn> c;
  {
    MutexLock lock(mu_);
    status_ = st;
    c = shell_;
  }
  if (c) (void)sendStatus(c, st);
}

bool Server::Focused() const {
  MutexLock lock(mu_);
  return focused_;
}

std::string Server::Clipboard() {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(2), clock_));
  TextData answer;
  if (!Call(ctx, "clipboard", {}, &answer)) return "";
  return answer.text;
}

Status Server::OpenAtLogin(bool on) {
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(10), clock_));
  TRY(CallRaw(ctx, "open_at_login", {EncodeJson(OnData{on})}));
  SetOpensAtLogin(on);
  return OkStatus();
}

bool Server::OpensAtLogin() const {
  MutexLock lock(mu_);
  return login_;
}

void Server::SetFocused(bool on) {
  MutexLock lock(mu_);
  focused_ = shell_ ? on : false;
}

void Server::SetOpensAtLogin(bool on) {
  MutexLock lock(mu_);
  login_ = on;
}

Result<State> ReadState(const std::string& dir) {
  std::string text = TRY(ReadFile(dir + kStateFile, 64 * 1024));
  return DecodeJson<State>(text);
}

bool Running(const std::string& dir) {
  auto st = ReadState(dir);
  if (!st) return false;
  auto conn = net::Conn::Dial(Context::Background(), st->addr, seconds(1));
  if (!conn) return false;
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(2)));
  std::string first = EncodeJson(FirstLine{.secret = st->secret, .probe = true}) + "\n";
  if (!(*conn)->Write(ctx, first)) return false;
  auto line = (*conn)->ReadLine(ctx, kMaxFirstLine);
  if (!line) return false;
  auto m = DecodeJson<Message>(*line);
  return m && m->kind == "welcome";
}

}  // namespace varnel::desktop::shelllink
