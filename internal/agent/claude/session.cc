// A session's life: starting the child, reading its output into events,
// writing to it, and ending it.
#include "internal/agent/claude/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/agent/claude/fields.h"
#include "internal/agent/launch.h"
#include "internal/agent/typed.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {
namespace {

constexpr size_t kLineStart = 1 << 20;  // the line buffer's first size
constexpr size_t kMaxLine = 64 << 20;   // the longest line read
constexpr size_t kErrorTail = 64 << 10;
// How long the output pipes stay open for reading after the child exited.
constexpr auto kPipeDrain = std::chrono::seconds(2);
constexpr Duration kMentionWait = seconds(5);

constexpr std::string_view kEndedUnread = "Claude Code ended before it confirmed that it read this message.";
constexpr std::string_view kTooOld =
    "This Claude Code is too old for Varnel: update Claude Code (claude update), then send a message to start it "
    "again.";

}  // namespace

Result<std::unique_ptr<Session>> Runner::Start(const Context& ctx, const StartOptions& o) {
  (void)ctx;  // the child lives until Close or its own end, not the caller's context
  std::unique_ptr<session> s = TRY(session::start(*this, o));
  return std::unique_ptr<Session>(std::move(s));
}

session::session(const Runner& r, std::unique_ptr<Group> group, std::string files)
    : clock_(r.clock ? r.clock : &RealClock()),
      group_(std::move(group)),
      events_(std::make_shared<EventQueue>(kEventQueueSize)),
      files_(std::move(files)),
      usage_every_(r.UsageEvery > Duration::zero() ? r.UsageEvery : kUsageEvery),
      ask_after_(r.AskAfter > Duration::zero() ? r.AskAfter : kAskAfter) {
  MutexLock lock(sm_);
  st_.steerWait = r.SteerWait > Duration::zero() ? r.SteerWait : kSteerWait;
}

Result<std::unique_ptr<session>> session::start(const Runner& r, const StartOptions& o) {
  if (o.dir.empty() || o.session_id.empty()) return Failf("claude: a folder and a session id are needed");
  std::vector<std::string> args = TRY(Args(o));
  auto folder = MakePrivateTempDir("varnel-claude-");
  if (!folder)
    return Fail(Wrap(folder.error(), "claude: a private folder for the session could not be made"));
  // Until the child has started the folder is ours to remove on any failure.
  auto drop = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
  };
  ScopeGuard unstarted(drop);
  auto moved = ArgFiles(std::move(args), *folder);
  if (!moved) {
    return Fail(
        Wrap(moved.error(), "claude: the session's settings could not be written to its private folder"));
  }
  const std::string program = o.binary.empty() ? "claude" : o.binary;
  if (auto st = CheckCommandLine("darwin", program, *moved); !st) return Fail(Wrap(st.error(), "claude"));
  EnvList base = o.env ? *o.env : Environ();
  EnvList env = o.read_only ? ReadOnlyEnv(Env(std::move(base), o.config_dir), o.extra_env)
                            : commandEnv(std::move(base), o);

  ProcessOptions popts;
  popts.argv = {program};
  popts.argv.insert(popts.argv.end(), moved->begin(), moved->end());
  popts.env = std::move(env);
  popts.dir = o.dir;
  popts.pipe_stdin = true;
  popts.pipe_stdout = true;
  popts.error_tail = kErrorTail;
  popts.clock = r.clock;
  auto group = NewGroup(std::move(popts));
  // The caller's context is not kept: the child is ended by Close.
  if (auto st = group->Start(Context::Background()); !st) return Fail(Wrap(st.error(), "claude: start"));
  // From here the folder belongs to the session: its reader removes it.
  unstarted.Dismiss();
  Process* proc = group->process();
  auto s = std::make_unique<session>(r, std::move(group), *folder);
  session* p = s.get();
  Status reader = p->workers_.Start([p, out = proc->StdoutFd(), ex = proc->ExitFd()] { p->read(out, ex); });
  if (!reader) {
    // Without its reader the session cannot end by itself: end the child
    // here.
    (void)p->group_->Kill();
    (void)p->group_->Wait();
    drop();
    p->done_.Close();
    return Fail(Wrap(reader.error(), "claude: start"));
  }
  if (auto st = s->control("initialize"); !st) {
    (void)s->Close();
    return Fail(st.error());
  }
  boost::json::object thinking{{"thinking_display", "summarized"}};
  (void)s->control("set_max_thinking_tokens",
                   &thinking);  // an older Claude Code may refuse it; nothing hangs on it
  return s;
}

session::~session() {
  (void)Close();  // always OK; waits for the reader
  {
    MutexLock lock(liveness_->mu);
    liveness_->alive = false;
  }
  asks_.Close();
  workers_.JoinAll();
  MutexLock lock(sm_);
  disarmLocked();
}

Status session::Close() {
  // A write stuck on a child that does not read holds mu_; the closed mark
  // is atomic so Close never waits for it, and the kill below unblocks it.
  if (!closed_.exchange(true)) {
    (void)group_->Close(kCloseGrace);  // closes input, gives 5 s, kills the group
  }
  (void)done_.Wait(Context::Background());
  return OkStatus();
}

int session::PID() { return group_ ? group_->Pid() : 0; }

Status session::Kill() {
  if (!group_ || !group_->process()) return OkStatus();
  return group_->Kill();
}

// ---- writing ----

Status session::writeLocked(const std::string& line) {
  if (closed_.load()) return Fail(kErrEnded);
  Process* p = group_->process();
  if (!p || !p->WriteStdin(line + "\n")) return Fail(kErrEnded);
  return OkStatus();
}

Status session::write(const std::string& line) {
  MutexLock lock(mu_);
  return writeLocked(line);
}

Status session::control(std::string_view subtype, const boost::json::object* fields) {
  return write(controlLine(subtype, fields));
}

Status session::Interrupt(const Context&) { return control("interrupt"); }

Status session::SetMode(const Context&, const Mode& mode) {
  std::string flag = TRY(modeFlag(mode));
  boost::json::object f{{"mode", flag}};
  return control("set_permission_mode", &f);
}

Status session::SetModel(const Context&, const std::string& model, const std::string& effort) {
  boost::json::object f{{"model", model.empty() ? std::string("default") : model}};
  TRY(control("set_model", &f));
  if (effort.empty()) return OkStatus();
  boost::json::object settings{{"settings", boost::json::object{{"effortLevel", effort}}}};
  return control("apply_flag_settings", &settings);
}

Status session::StopTask(const Context&, const std::string& task_id) {
  boost::json::object f{{"task_id", task_id}};
  return control("stop_task", &f);
}

Status session::Reply(const Context&, const std::string& request_id, const Answer& answer) {
  std::optional<std::string> input;
  std::string suggestions, tool;
  {
    MutexLock lock(mu_);
    if (auto it = pending_.find(request_id); it != pending_.end()) {
      input = std::move(it->second);
      pending_.erase(it);
    }
    if (auto it = pending_.find("suggest:" + request_id); it != pending_.end()) {
      suggestions = std::move(it->second);
      pending_.erase(it);
    }
    if (auto it = tools_.find(request_id); it != tools_.end()) {
      tool = std::move(it->second);
      tools_.erase(it);
    }
  }
  if (!input) return Failf("claude: no open permission request {}", Quote(request_id));
  // The tool input and the suggestions go back as Claude Code wrote them:
  // read into values, numbers such as 1.0 or integers past 64 bits would
  // come back changed.
  auto allow = [](std::string_view updated_input, std::string_view permissions) {
    std::string d = R"({"behavior":"allow","updatedInput":)";
    d += updated_input.empty() ? "{}" : updated_input;
    if (!permissions.empty()) {
      d += R"(,"updatedPermissions":)";
      d += permissions;
    }
    return d + "}";
  };
  auto deny = [](std::string_view message) {
    return WriteJson(boost::json::object{{"behavior", "deny"}, {"message", message}});
  };
  std::string decision;
  if (!answer.allow) {
    decision = deny(answer.message.empty() ? "The person said no." : answer.message);
  } else if (tool == "AskUserQuestion") {
    auto enlarged = withAnswers(*input, answer.answers);
    decision = enlarged ? allow(*enlarged, "") : deny("The person did not answer the question.");
  } else {
    decision = allow(*input, answer.always ? suggestions : "");
  }
  std::string line = R"({"type":"control_response","response":{"subtype":"success","request_id":)";
  json_detail::AppendString(line, request_id);
  line += R"(,"response":)" + decision + "}}";
  return write(line);
}

// ---- reading ----

// One thread reads the child's output and handles it line by line, and
// wakes for the steers given up on (the owed wake-up) beside it: an idle
// session holds this reader and its process's waiter, nothing more.
void session::read(int out_fd, int exit_fd) {
  std::string buf;
  buf.reserve(kLineStart);
  std::optional<std::chrono::steady_clock::time_point> give_up;
  char chunk[64 * 1024];
  for (;;) {
    std::shared_ptr<owedWake> owed;
    {
      MutexLock lock(sm_);
      owed = st_.owed;
    }
    if (owed && owed->take()) {
      for (auto& e : neverStarted()) emit(std::move(e));
      continue;
    }
    struct pollfd fds[3] = {
        {out_fd, POLLIN, 0}, {give_up ? -1 : exit_fd, POLLIN, 0}, {owed ? owed->fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (give_up) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!give_up && (fds[1].revents & POLLIN)) give_up = std::chrono::steady_clock::now() + kPipeDrain;
    if (fds[0].revents == 0) continue;  // the owed wake-up is taken at the top
    ssize_t got = ::read(out_fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The last line may come without its line break.
      if (!buf.empty()) handle(buf);
      buf.clear();
      break;
    }
    size_t scan = buf.size();
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', scan)) != std::string::npos; scan = start) {
      size_t end = nl > start && buf[nl - 1] == '\r' ? nl - 1 : nl;
      handle(buf.substr(start, end - start));
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) break;  // a line longer than any Claude Code writes ends the reading
  }
  ended();
}

void session::emit(Event e) {
  // The reader is the only sender; a full queue makes it wait for the pump.
  (void)events_->Push(Context::Background(), std::move(e));
}

void session::ended() {
  Status exit = group_->Wait();
  if (!files_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(files_, ec);
  }
  offer_ready_.Close();
  std::string tail;
  {
    MutexLock lock(mu_);
    closed_.store(true);
    tail = std::string(TrimUnicodeSpace(group_->ErrorTail()));
  }
  std::vector<Event> unconfirmed;
  {
    MutexLock lock(sm_);
    unconfirmed = giveUp(std::string(kEndedUnread));
    disarmLocked();
  }
  for (auto& e : unconfirmed) emit(std::move(e));
  Event exited{.kind = std::string(kKindExited), .at = clock_->Wall(), .ok = exit.has_value()};
  if (!exit) {
    std::string text = std::string(TrimUnicodeSpace(exit.error().message() + "\n" + tail));
    if (text.find("unknown option '--append-system-prompt-file'") != std::string::npos) {
      text = std::string(kTooOld) + "\n" + text;
    }
    // The child's error output may carry a token or a sign-in link.
    exited.text = HideSecrets(text);
  }
  emit(std::move(exited));
  events_->Close();
  done_.Close();
}

void session::handle(const std::string& line) {
  // A line that is not JSON carries nothing for anyone.
  auto v = ParseJson(line);
  if (!v) return;
  // Open permission requests are recorded before their event goes out, so
  // a reply to the event always finds its request.
  bool bad = false;
  Fields f(&*v, &bad);
  Fields req = f.sub("request");
  if (f.str("type") == "control_request" && req.str("subtype") == "can_use_tool" && !bad) {
    const std::string id = f.str("request_id");
    // The exact texts of the input and the suggestions, kept for the answer.
    const json_detail::MemberIndex top(line);
    const json_detail::MemberIndex request(top.Find("request"));
    MutexLock lock(mu_);
    pending_[id] = std::string(request.Find("input"));
    tools_[id] = req.str("tool_name");
    if (const auto* sug = req.get("permission_suggestions")) {
      bool empty = (sug->is_array() && sug->get_array().empty()) ||
                   (sug->is_object() && sug->get_object().empty()) ||
                   (sug->is_string() && sug->get_string().empty());
      if (!empty) pending_["suggest:" + id] = std::string(request.Find("permission_suggestions"));
    }
  }
  for (auto& e : offer(*v, line)) emit(std::move(e));
  for (auto& e : follow(*v, ParseValue(*v, line, clock_->Wall()))) emit(std::move(e));
}

// ---- capabilities, usage and mentions ----

std::vector<Event> session::offer(const boost::json::value& v, std::string_view line) {
  std::vector<Event> out;
  bool bad = false;
  Fields f(&v, &bad);
  const std::string type = f.str("type");
  if (bad) return out;
  if (type == "control_response") {
    Fields r = f.sub("response");
    const bool success = r.str("subtype") == "success";
    std::string kind = r.str("request_id");
    kind = kind.substr(0, kind.find('-'));
    const boost::json::value* answer = r.get("response");
    static const boost::json::value kNull;
    const boost::json::value& a = answer ? *answer : kNull;
    if (kind == "get_usage") {
      auto limits = usageOf(a);
      if (success && !limits.empty()) {
        out.push_back({.kind = std::string(kKindLimits),
                       .at = clock_->Wall(),
                       .plan_limits = std::move(limits),
                       .plan_extras = extrasOf(a, clock_->Wall())});
      }
    } else if (kind == "set_model") {
      if (!success) {
        out.push_back({.kind = std::string(kKindProgress),
                       .at = clock_->Wall(),
                       .text = "Claude Code did not switch the model: " + clip(r.str("error"), 300)});
      }
    } else if (kind == "initialize") {
      offered_.answered = true;
      if (success) {
        offered_.commands = commandsOf(a);
        offered_.models = modelsOf(a);
        learn(offered_.commands, {});
      }
      offer_ready_.Close();
      if (!turnOn()) ask("get_context_usage");
      if (auto e = capabilities()) out.push_back(std::move(*e));
    } else if (kind == "get_context_usage") {
      if (success) {
        if (auto c = contextOf(a))
          out.push_back({.kind = std::string(kKindContext), .at = clock_->Wall(), .context = c});
      }
    }
  } else if (type == "system" && f.str("subtype") == "init") {
    if (!offered_.init) {
      offered_.init = initOf(line);
      if (offered_.init) learn(offered_.init->commands, offered_.init->skills);
    }
    if (auto e = capabilities()) out.push_back(std::move(*e));
  } else if (type == "result") {
    std::weak_ptr<Liveness> weak = liveness_;
    ask_timer_ = clock_->AfterFunc(ask_after_, [weak, this] {
      auto l = weak.lock();
      if (!l) return;
      MutexLock lock(l->mu);
      if (l->alive) ask("");  // the empty subtype means the after-turn asks
    });
  }
  return out;
}

std::optional<Event> session::capabilities() {
  if (offered_.sent || !offered_.answered || !offered_.init) return std::nullopt;
  offered_.sent = true;
  Capabilities c = *offered_.init;
  if (!offered_.commands.empty()) c.commands = offered_.commands;
  c.models = offered_.models;
  return Event{.kind = std::string(kKindCapabilities), .at = clock_->Wall(), .capabilities = std::move(c)};
}

// The asker runs only while asks wait: an idle session holds no thread for
// it. A push that finds it running leaves the ask to it; the asker looks
// once more under the lock before it ends, so no ask is left behind.
void session::ask(std::string subtype) {
  if (!asks_.TryPush(std::move(subtype))) return;
  MutexLock lock(am_);
  if (asking_) return;
  // A thread that cannot be made leaves the ask queued for the next one.
  asking_ = workers_.Start([this] { asker(); }).has_value();
}

void session::asker() {
  for (;;) {
    std::optional<std::string> subtype = asks_.TryPop();
    if (!subtype) {
      MutexLock lock(am_);
      subtype = asks_.TryPop();
      if (!subtype) {
        asking_ = false;
        return;
      }
    }
    if (subtype->empty()) {
      askAfterTurn();
    } else {
      (void)control(*subtype);  // asked without waiting; a refusal shows nowhere
    }
  }
}

void session::askAfterTurn() {
  bool usage = false;
  {
    MutexLock lock(sm_);
    if (st_.inTurn) return;
    const MonoTime now = clock_->Now();
    if (!last_usage_ || now - *last_usage_ >= usage_every_) {
      last_usage_ = now;
      usage = true;
    }
  }
  (void)control("get_context_usage");
  if (usage) (void)control("get_usage");
}

bool session::turnOn() {
  MutexLock lock(sm_);
  return st_.inTurn;
}

void session::learn(const std::vector<Command>& commands, const std::vector<std::string>& skills) {
  MutexLock lock(nm_);
  for (const auto& c : commands) names_.insert(c.name);
  names_.insert(skills.begin(), skills.end());
}

bool session::knows(const std::string& name) {
  MutexLock lock(nm_);
  return names_.contains(name);
}

Content session::contentFor(const Context& ctx, const std::string& text) {
  if (!IsTyped(ctx)) return text;
  if (mentions(text)) {
    ScopedContext wait(WithTimeout(ctx, kMentionWait, *clock_));
    (void)offer_ready_.Wait(wait);  // after 5 s the names known by then serve
  }
  return ContentOf(text, [this](const std::string& name) { return knows(name); });
}

}  // namespace varnel::agent::claude
