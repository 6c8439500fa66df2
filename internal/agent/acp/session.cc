// A session's life: starting the child and the handshake, the JSON-RPC
// framing with its limits, the reader of the agent's output, sign-in links,
// the error-output tail, and closing.
#include "internal/agent/acp/session.h"

#include <poll.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <chrono>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace varnel::agent::acp {
namespace {

// Only reserved up front, not a limit: the buffer grows past it when a line is longer.
constexpr size_t kLineStart = 1 << 20;  // the line buffer's first size
// Compared with the unfinished rest after each chunk, so a line whose newline arrives in that same
// chunk may run over by a little less than 64 KiB.
constexpr size_t kMaxLine = 64 << 20;   // the longest line read
// Serves twice in limitedWriter: as the size of the kept head and as the cap on a line still
// waiting for its newline.
constexpr size_t kErrorKept = 64 << 10;
constexpr size_t kTailLines = 20;
// How long the output pipes stay open for reading after the child exited.
constexpr auto kPipeDrain = std::chrono::seconds(2);
constexpr auto kSignInPoll = std::chrono::milliseconds(50);

// Recognised by identity through Is, so CallCode can tell an agent's answer from a local failure
// whatever the texts say.
const Error kCallMark = Error::Sentinel("acp: an error answer of the agent");

// Builds the chain text, code, mark, for example "Authentication required", then "-32000", then
// kCallMark. The message people see stays plain while CallCode can still read the number, even
// after more context is wrapped around it.
Error callError(int code, std::string text) {
  return Error::WithCause(std::move(text), Error::WithCause(std::to_string(code), kCallMark));
}

// Reads `fd` until it ends, or until kPipeDrain after `exit_fd` became
// readable (a descendant may hold the pipe), giving each chunk to `chunk`.
void pump(int fd, int exit_fd, const std::function<bool(std::string_view)>& chunk) {
  // Unset while the child runs; once set it is the fixed moment at which reading stops, however
  // much output still comes.
  std::optional<std::chrono::steady_clock::time_point> give_up;
  char buf[64 * 1024];
  for (;;) {
    // poll ignores a negative descriptor. The exit descriptor stays readable after the exit, so
    // leaving it in would make each later poll return at once and the loop spin.
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {give_up ? -1 : exit_fd, POLLIN, 0}};
    int timeout = -1;
    if (give_up) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // The cast rounds down, so 5.7 ms left gives 5; one more lets poll sleep past the deadline
      // instead of waking just before it.
      timeout = static_cast<int>(left.count()) + 1;
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!give_up && (fds[1].revents & POLLIN)) give_up = std::chrono::steady_clock::now() + kPipeDrain;
    // Tested against 0 and not POLLIN, because a hang-up or an error may be reported alone; the
    // read below then returns 0 or fails and ends the loop.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    if (!chunk(std::string_view(buf, static_cast<size_t>(got)))) return;
  }
}

// Which members are set decides the kind of message: method and id make a request, a method alone
// a notification, and an id with a result or error an answer.
boost::json::value toValue(const message& m) {
  boost::json::object o;
  o["jsonrpc"] = "2.0";
  if (m.id) o["id"] = *m.id;
  if (!m.method.empty()) o["method"] = m.method;
  if (m.params) o["params"] = *m.params;
  if (m.result) o["result"] = *m.result;
  if (m.error) o["error"] = *m.error;
  return o;
}

}  // namespace

// Gives the key used in calls_: both the number 2 and the text "2" become 2, so an agent that
// answers with ids as strings still reaches its waiting call.
std::string idText(const boost::json::value& id) {
  if (id.is_string()) return std::string(id.get_string());
  std::string s = WriteJson(id);
  return std::string(Trim(s, "\""));
}

// ---- small JSON readers ----

const boost::json::value* member(const boost::json::value* v, std::string_view key) {
  // Accepting null lets lookups be nested without checks between them. The pointer returned points
  // into v and is valid only as long as v is.
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

std::string str(const boost::json::value* v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

const boost::json::array& items(const boost::json::value* v, std::string_view key) {
  // Static because a reference is returned; a local array would be gone before the caller loops
  // over it.
  static const boost::json::array kNone;
  const auto* m = member(v, key);
  return m && m->is_array() ? m->get_array() : kNone;
}

double number(const boost::json::value* v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return 0;
  // Boost.JSON keeps the kind it parsed: 5 is an int64, 5.0 a double, and a whole number above the
  // int64 range a uint64.
  if (m->is_double()) return m->get_double();
  if (m->is_int64()) return static_cast<double>(m->get_int64());
  if (m->is_uint64()) return static_cast<double>(m->get_uint64());
  return 0;
}

std::optional<int> CallCode(const Error& err) {
  // An agent's error answer ends its chain in the code, then the mark.
  const Error* prev = nullptr;
  // Walks past any wrapping to the last link. For "raw: session/new", "Authentication required",
  // "-32000", mark, the loop stops at the mark with prev on "-32000".
  for (const Error* e = &err; e != nullptr; prev = e, e = e->cause()) {
    if (e->cause() == nullptr && e->Is(kCallMark) && prev) {
      try {
        return std::stoi(prev->message());
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// ---- texts ----

std::string ErrorText(std::string_view text) {
  std::string cur(TrimUnicodeSpace(text));
  // Some messages are themselves JSON with a message inside. From
  // {"error":{"message":"{\"message\":\"quota\"}"}} the first round takes the inner object's text,
  // the second takes quota, and the third stops as that is no object. Five rounds bound the
  // nesting.
  for (int i = 0; i < 5; i++) {
    auto v = ParseJson(TrimUnicodeSpace(cur));
    if (!v || !v->is_object()) break;
    std::string inner = str(member(&*v, "error"), "message");
    if (inner.empty()) inner = str(&*v, "message");
    // An object without a message text is kept as it stands, so the caller still gets something to
    // show.
    if (inner.empty()) break;
    cur = inner;
  }
  return std::string(TrimUnicodeSpace(cur));
}

std::string scrub(std::string_view text, const std::string& secret) {
  std::string out(text);
  // An empty secret would be found at every position without moving `at` forward, and the loop
  // would never end.
  if (!secret.empty()) {
    std::string replaced;
    for (size_t at = 0;;) {
      size_t hit = out.find(secret, at);
      if (hit == std::string::npos) {
        replaced.append(out, at);
        break;
      }
      replaced.append(out, at, hit - at);
      replaced += "[hidden]";
      at = hit + secret.size();
    }
    out = std::move(replaced);
  }
  // QuoteMeta makes the dots of the host match only dots. The optional group takes a port, path,
  // query or fragment up to the next white space, so the whole link is replaced and not only its
  // host.
  static const re2::RE2 link("https://" + re2::RE2::QuoteMeta(std::string(kSignInHost)) +
                             R"((?:[/?#:]\S*)?)");
  static const re2::RE2 bearer(R"((?i)bearer\s+[^\s"']+)");
  re2::RE2::GlobalReplace(&out, link, "[sign-in link]");
  re2::RE2::GlobalReplace(&out, bearer, "Bearer [hidden]");
  return out;
}

std::string lastLines(std::string_view text, size_t n) {
  // Trimmed first so that a final newline does not count as an empty last line: "a\nb\nc\n" with n
  // = 2 gives three lines, starts from index 1 and returns "b\nc".
  std::string_view t = TrimUnicodeSpace(text);
  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = t.find('\n', at);
    lines.push_back(t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- the error output ----

void limitedWriter::Write(std::string_view data) {
  // Complete lines are gathered under the lock and handed out after it, since the callback may
  // take other locks or run for long.
  std::vector<std::string> lines;
  {
    MutexLock lock(mu_);
    // Keeps the head of the output, not its end: once max_ bytes are in, later data is still split
    // into lines but no longer stored.
    if (kept_.size() < max_) kept_.append(data.substr(0, max_ - kept_.size()));
    if (line_) {
      partial_.append(data);
      size_t start = 0;
      for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(partial_.substr(start, nl - start));
      }
      // The piece after the last newline waits for the next call: "ab\ncd" then "e\n" gives the
      // lines "ab" and "cde".
      partial_.erase(0, start);
      // Bounds the memory used by output without newlines. The long piece is dropped, and what
      // follows is read as the start of a new line.
      if (partial_.size() > max_) partial_.clear();
    }
  }
  for (const auto& l : lines) line_(l);
}

std::string limitedWriter::String() const {
  MutexLock lock(mu_);
  return kept_;
}

// ---- start ----

session::session(Spec spec, std::unique_ptr<Group> group)
    : spec_(std::move(spec)),
      clock_(spec_.clock ? spec_.clock : &RealClock()),
      group_(std::move(group)),
      events_(std::make_shared<EventQueue>(kEventQueueSize)),
      stderr_(kErrorKept, [this](const std::string& l) { sawLine(l); }),
      tag_(RandomHex(4)) {}

session::~session() {
  (void)Close();  // always OK; waits for the reader
  // The worker threads hold `this` and may still be returning when Close comes back, so they are
  // joined before the members go.
  workers_.JoinAll();
}

Duration session::limit() const { return spec_.CallLimit > Duration::zero() ? spec_.CallLimit : kCallLimit; }

Event session::event(std::string_view kind) const {
  return Event{.kind = std::string(kind), .at = clock_->Wall()};
}

Result<std::unique_ptr<Session>> Start(const Context& ctx, Spec spec, const StartOptions& opts) {
  // The options are checked before any process exists, so a wrong call starts nothing. After that
  // the reader must run before the handshake, as the handshake's answers arrive through it.
  if (opts.dir.empty()) return Failf("{}: a folder is needed", spec.Name);
  if (opts.resume && opts.session_id.empty()) return Failf("{}: a session id is needed to resume", spec.Name);
  if (!spec.Mode) return Failf("{}: the adapter gave no mode mapper", spec.Name);
  // Called with no offered modes, only to have an unknown mode refused here; the choice itself is
  // made again in the handshake.
  TRY(spec.Mode(opts.mode, {}));
  if (spec.Resume.empty()) spec.Resume = "session/load";

  ProcessOptions p = spec.Cmd;
  p.dir = opts.dir;
  p.pipe_stdin = true;
  p.pipe_stdout = true;
  p.pipe_stderr = true;
  p.clock = spec.clock;
  p.wait_delay = seconds(2);
  auto group = NewGroup(std::move(p));
  // Copied because spec is moved into the session below, while later errors still need the name.
  const std::string name = spec.Name;
  // The child lives until Close or its own end, not the caller's context.
  if (auto st = group->Start(Context::Background()); !st) return Fail(Wrapf(st.error(), "{}: start", name));
  auto s = std::make_unique<session>(std::move(spec), std::move(group));
  if (auto st = s->startReader(); !st) {
    (void)s->Close();
    return Fail(Wrapf(st.error(), "{}: start", name));
  }
  if (auto st = s->handshake(ctx, opts); !st) {
    (void)s->Close();
    return Fail(st.error());
  }
  return std::unique_ptr<Session>(std::move(s));
}

Status session::startReader() {
  Process* proc = group_->process();
  const int out = proc->StdoutFd(), err = proc->StderrFd(), ex = proc->ExitFd();
  auto errDone = std::make_shared<Latch>();
  Status pumped = workers_.Start([this, err, ex, errDone] {
    pump(err, ex, [this](std::string_view c) {
      stderr_.Write(c);
      return true;
    });
    // Tells the reader's thread that the error output is complete, so that finish builds the tail
    // from all of it.
    errDone->Close();
  });
  if (!pumped) {
    (void)group_->Kill();
    (void)group_->Wait();
    // No thread will run finish, so the latch is closed here; otherwise Close would wait for it
    // without end.
    done_.Close();
    return pumped;
  }
  Status reading = workers_.Start([this, out, ex, errDone] {
    read(out, ex);
    (void)errDone->Wait(Context::Background());  // the tail is whole once its pump ended
    finish();
  });
  if (!reading) {
    // Without a reader nothing ends the session: end the child here.
    (void)group_->Kill();
    (void)errDone->Wait(Context::Background());
    (void)group_->Wait();
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    done_.Close();
  }
  return reading;
}

Status session::handshake(const Context& ctx, const StartOptions& opts) {
  boost::json::object init{
      {"protocolVersion", 1},
      {"clientCapabilities",
       boost::json::object{{"fs", boost::json::object{{"readTextFile", false}, {"writeTextFile", false}}},
                           {"terminal", false}}},
      {"clientInfo", boost::json::object{{"name", "varnel"}, {"title", "Varnel"}, {"version", "1"}}}};
  if (auto r = call(ctx, "initialize", init); !r) return Fail(Wrapf(r.error(), "{}: initialize", spec_.Name));
  if (!spec_.AuthMethod.empty()) TRY(authenticate(ctx));

  boost::json::object params{{"cwd", opts.dir}, {"mcpServers", spec_.MCPServers}};
  // Set after cwd and mcpServers, so an adapter's parameter of the same name replaces them; a
  // resumed sessionId is set later still and wins over both.
  for (const auto& [k, v] : spec_.Params) params[k] = v;
  std::string method = "session/new";
  if (opts.resume) {
    method = spec_.Resume;
    params["sessionId"] = opts.session_id;
  }
  if (method == "session/load") {
    // Raised before the request is written, because updates sent while the session loads reach the
    // reader thread before the answer does. It is lowered whether or not the call succeeded.
    MutexLock lock(mu_);
    loading_ = true;
  }
  auto res = call(ctx, method, params);
  {
    MutexLock lock(mu_);
    loading_ = false;
  }
  if (!res) {
    // An error without a code gives nullopt, which equals no number, so timeouts and an ended
    // child fall through to the texts below.
    if (CallCode(res.error()) == -32000 && !spec_.NotSignedIn.empty()) return Fail(Error(spec_.NotSignedIn));
    if (spec_.StartFailed) {
      if (auto e = spec_.StartFailed(opts.resume, res.error())) return Fail(*e);
    }
    return Fail(Wrapf(res.error(), "{}: {}", spec_.Name, method));
  }
  if (!res->is_object()) return Failf("{}: {}: the answer is not an object", spec_.Name, method);
  const auto* sid = res->get_object().if_contains("sessionId");
  // A missing or null sessionId passes here: a resume already knows its id, and a new session is
  // refused by the empty check below.
  if (sid && !sid->is_string() && !sid->is_null())
    return Failf("{}: {}: the answer's sessionId is not a text", spec_.Name, method);
  std::string id = opts.resume ? opts.session_id : str(&*res, "sessionId");
  if (id.empty()) return Failf("{}: {}: no session in the answer", spec_.Name, method);
  {
    MutexLock lock(mu_);
    sessionID_ = id;
  }
  takeOffer(res->get_object(), opts.resume);
  if (auto st = setMode(ctx, opts.mode); !st)
    return Fail(Wrapf(st.error(), "{}: session/set_mode", spec_.Name));
  bool thought = false;
  {
    MutexLock lock(mu_);
    // A total reported while resuming belongs to earlier turns. With 3.00 seen by now, a later
    // total of 3.40 counts as 0.40 for the next turn.
    if (opts.resume && cost_ > 0) costBase_ = cost_;
    thought = cfg_.contains("thought_level");
  }
  // An effort alone is sent on only if the adapter has efforts or the agent offers a thought_level
  // option; otherwise it is passed over.
  if (!opts.model.empty() || (!opts.effort.empty() && (spec_.Efforts || thought))) {
    TRY(SetModel(ctx, opts.model, opts.effort));
  }
  Event started = event(kKindStarted);
  started.session_id = id;
  started.mode = opts.mode;
  {
    MutexLock lock(mu_);
    started.model = model_;
  }
  emit(std::move(started));
  offer();
  return OkStatus();
}

// ---- framing ----

Status session::write(message m) {
  std::string line = WriteJson(toValue(m));
  line += '\n';
  // Held over both the check and the write: lines of two threads cannot mix, and Close cannot shut
  // the input between the two.
  MutexLock lock(mu_);
  if (closed_) return Fail(kErrEnded);
  Process* p = group_->process();
  if (!p || !p->WriteStdin(line)) return Fail(kErrEnded);
  return OkStatus();
}

Result<std::pair<std::string, std::shared_ptr<slot>>> session::request(const std::string& method,
                                                                       boost::json::value params) {
  std::string id;
  long long n = 0;
  auto s = std::make_shared<slot>(1);
  {
    MutexLock lock(mu_);
    n = ++nextID_;
    id = std::to_string(n);
    // Registered before the line is written, since the reader could otherwise see the answer
    // before there is a slot for it.
    calls_[id] = s;
  }
  message m{.id = boost::json::value(n), .method = method, .params = std::move(params)};
  if (auto st = write(std::move(m)); !st) {
    forget(id);
    return Fail(st.error());
  }
  return std::make_pair(id, s);
}

void session::forget(const std::string& id) {
  MutexLock lock(mu_);
  calls_.erase(id);
}

Result<boost::json::value> session::callFor(const Context& ctx, const std::string& method,
                                            boost::json::value params, Duration lim) {
  auto [id, s] = TRY(request(method, std::move(params)));
  ScopedContext limited(WithTimeout(ctx, lim, *clock_));
  auto which = WaitAny(limited, {s.get(), &done_});
  // From here a late answer finds no slot and is dropped by handleLine.
  forget(id);
  // Looked at whatever ended the wait, so an answer that arrived just as the time ran out or the
  // child ended is still used.
  std::optional<message> got = s->TryPop();
  if (!got) {
    if (which && *which == 1) return Fail(kErrEnded);
    // The limited context ends for both reasons; asking the caller's own one tells a cancelled
    // call from one that ran into lim.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (done_.Closed()) return Fail(kErrEnded);
    return Failf("{}: {}: no answer in {}", spec_.Name, method, FormatDuration(lim));
  }
  if (got->error) {
    const auto* e = &*got->error;
    double code = number(e, "code");
    return Fail(callError(static_cast<int>(code), ErrorText(str(e, "message"))));
  }
  return got->result ? std::move(*got->result) : boost::json::value();
}

Result<boost::json::value> session::call(const Context& ctx, const std::string& method,
                                         boost::json::value params) {
  return callFor(ctx, method, std::move(params), limit());
}

void session::emit(Event e) {
  // A lock of its own, because Push may block on a full queue and mu_ must stay free for everyone
  // else meanwhile.
  MutexLock lock(emitMu_);
  if (ended_) return;
  // A full queue makes the reader wait for the runner; nothing is dropped.
  (void)events_->Push(Context::Background(), std::move(e));
}

std::vector<std::string> session::servers() const {
  std::vector<std::string> out;
  for (const auto& s : spec_.MCPServers) {
    const auto* n = member(&s, "name");
    if (n && n->is_string()) out.emplace_back(n->get_string());
  }
  return out;
}

void session::offer() {
  Capabilities c;
  {
    MutexLock lock(mu_);
    c.model = model_;
    c.models = models_;
    c.commands = commands_;
  }
  Event e = event(kKindCapabilities);
  e.capabilities = std::move(c);
  emit(std::move(e));
}

// ---- reading ----

void session::read(int out_fd, int exit_fd) {
  std::string buf;
  buf.reserve(kLineStart);
  pump(out_fd, exit_fd, [&](std::string_view chunk) {
    // What was left over holds no newline, so the search starts at the new bytes; a long line is
    // not scanned again with each chunk.
    size_t scan = buf.size();
    buf.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scan)) != std::string::npos; scan = start) {
      size_t end = nl > start && buf[nl - 1] == '\r' ? nl - 1 : nl;
      handleLine(buf.substr(start, end - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    return buf.size() <= kMaxLine;  // a longer line ends the reading
  });
}

void session::handleLine(const std::string& line) {
  auto v = ParseJson(line);
  if (!v || !v->is_object()) {
    // Text that is not a JSON object is no protocol error here; it may still show a sign-in link.
    sawLine(line);
    return;
  }
  const auto& o = v->get_object();
  message m;
  if (const auto* id = o.if_contains("id"); id && !id->is_null()) m.id = *id;
  m.method = str(&*v, "method");
  if (const auto* p = o.if_contains("params")) m.params = *p;
  if (const auto* r = o.if_contains("result")) m.result = *r;
  if (const auto* e = o.if_contains("error"); e && !e->is_null()) m.error = *e;
  if (!m.method.empty() && m.id) {
    asked(m);
  } else if (m.method == "session/update" && !m.id) {
    if (m.params) update(*m.params);
  } else if (m.id && m.method.empty()) {
    std::shared_ptr<slot> s;
    {
      MutexLock lock(mu_);
      // The shared pointer is copied under the lock, so a forget on another thread cannot free the
      // slot before the push.
      if (auto it = calls_.find(idText(*m.id)); it != calls_.end()) s = it->second;
    }
    if (s) (void)s->TryPush(std::move(m));  // a second answer to one id is dropped
  }
}

void session::sawLine(const std::string& line) {
  size_t at = line.find(kSignInMarker);
  if (at == std::string::npos) return;
  std::string link(TrimUnicodeSpace(std::string_view(line).substr(at + kSignInMarker.size())));
  if (link.size() < 8 || !link.starts_with("https://")) return;
  bool fresh = false;
  {
    MutexLock lock(mu_);
    // Compared with the last link only: A, A, B calls SignIn twice, but A, B, A three times. Both
    // reader threads come through here, hence the lock.
    fresh = link != signIn_;
    signIn_ = link;
  }
  if (fresh && spec_.SignIn) spec_.SignIn(link);
}

void session::finish() {
  Status exit = group_->Wait();
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  // Before the exited event, which has to be the last one in the queue.
  flush();
  Event exited = event(kKindExited);
  exited.ok = exit.has_value();
  if (!exit) {
    std::string tail = lastLines(scrub(stderr_.String(), spec_.MCPSecret), kTailLines);
    exited.text = std::string(TrimUnicodeSpace(exit.error().message() + "\n" + tail));
  }
  {
    // Push, Close and ended_ form one step under this lock, so no emit can come in after the
    // exited event.
    MutexLock lock(emitMu_);
    if (!ended_) {
      (void)events_->Push(Context::Background(), std::move(exited));
      events_->Close();
      ended_ = true;
    }
  }
  // Last, so whoever waited for it finds the queue already ended; calls still waiting for an
  // answer wake up with kErrEnded.
  done_.Close();
}

Status session::authenticate(const Context& ctx) {
  auto [c, cancel] = WithCancel(ctx);
  ScopedContext derived(std::make_pair(c, cancel));
  if (!spec_.SignIn) {
    // Nobody here can open a sign-in link: once the agent shows one, the
    // call is given up on.
    Status watching = workers_.Start([this, c, cancel] {
      while (!c.Done()) {
        {
          MutexLock lock(mu_);
          if (!signIn_.empty()) {
            cancel();
            return;
          }
        }
        (void)c.WaitFor(kSignInPoll);
      }
    });
    if (!watching) return Fail(Wrapf(watching.error(), "{}: authenticate", spec_.Name));
  }
  Duration lim = spec_.AuthTimeout > Duration::zero() ? spec_.AuthTimeout : kAuthLimit;
  auto r = callFor(derived, "authenticate", boost::json::object{{"methodId", spec_.AuthMethod}}, lim);
  // Also stops the watcher, which would otherwise poll on and hold up the join in the destructor.
  derived.Cancel();
  if (r) return OkStatus();
  bool seen = false;
  {
    MutexLock lock(mu_);
    seen = !signIn_.empty();
  }
  if (seen && !spec_.NotSignedIn.empty()) return Fail(Error(spec_.NotSignedIn));
  return Fail(Wrapf(r.error(), "{}: authenticate", spec_.Name));
}

// ---- closing ----

Status session::Close() {
  {
    MutexLock lock(mu_);
    // Only the first Close shuts the child's input, which asks it to end by itself; a later one
    // just waits on done_.
    if (!closed_) {
      closed_ = true;
      if (Process* p = group_->process()) p->CloseStdin();
    }
  }
  {
    ScopedContext grace(WithTimeout(Context::Background(), kCloseGrace, *clock_));
    if (done_.Wait(grace)) return OkStatus();
  }
  (void)group_->Kill();
  (void)done_.Wait(Context::Background());
  return OkStatus();
}

int session::PID() { return group_ ? group_->Pid() : 0; }

}  // namespace varnel::agent::acp
