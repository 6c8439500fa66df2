// A session's life: starting the app-server, its requests and answers, the
// approvals it asks for, the turn under way, reading its output into
// events, and ending it.
#include "internal/agent/codex/session.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/agent/claude/lines.h"
#include "internal/agent/launch.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::agent::codex {
namespace {

constexpr size_t kMaxLine = 64 << 20;    // the longest line read
constexpr size_t kErrorTail = 64 << 10;  // what is kept of the child's error output
// The JSON-RPC code for an unknown method, sent back for server requests other than the two kinds
// of approval.
constexpr std::int64_t kNoMethod = -32601;

// Words that extra arguments are checked against: start adds the subcommand itself and sends the
// folder as cwd in the thread's parameters.
const std::vector<std::string> kReserved = {"app-server", "exec", "--cd", "-C"};

struct threadID {
  std::string id;
};
VARNEL_RECORD(threadID, FIELD(id));
struct threadAnswer {
  threadID thread;
  std::string model;
};
VARNEL_RECORD(threadAnswer, FIELD(thread), FIELD(model));

struct approval {
  std::string itemId;
  // Kept as raw JSON, so decoding does not depend on its shape; commandText turns it into text in
  // request.
  RawJson command;
  std::string cwd;
  std::string reason;
};
VARNEL_RECORD(approval, FIELD(itemId), FIELD(command), FIELD(cwd), FIELD(reason));

// Both turn/start and turn/steer take their input as a list of items, here one text item.
boost::json::array textInput(const std::string& text) {
  return boost::json::array{boost::json::object{{"type", "text"}, {"text", text}}};
}

}  // namespace

std::string initializeParams() {
  return WriteJson(boost::json::object{
      {"clientInfo", boost::json::object{{"name", "varnel"}, {"title", "Varnel"}, {"version", "1"}}}});
}

// For example, code -32600 with the message "auth required" becomes "auth required (-32600)".
Error errorOf(const rpcError& e) { return Errorf("{} ({})", e.message, e.code); }

// Ids become map keys without their quotes: "cmd-1" in quotes gives cmd-1, and the number 7 gives
// 7. The string "7" would give the same key as the number. The quotes are lost here, so asks_
// keeps the raw id for the reply.
std::string idKey(const RawJson& id) {
  std::string_view t = id.text;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

Result<std::unique_ptr<Session>> Runner::Start(const Context& ctx, const StartOptions& o) {
  // The handshake is answered under the caller's context; the child itself
  // lives until Close or its own end.
  std::unique_ptr<session> s = TRY(session::start(ctx, *this, o));
  return std::unique_ptr<Session>(std::move(s));
}

// A missing clock means the real one, and a wait that is not above zero means kAnswerWait. The
// model is not stored: it goes out with thread/start, and turns name a model only after SetModel.
// The effort is stored because thread/start does not carry it.
session::session(const Runner& r, std::unique_ptr<Group> group, const StartOptions& o)
    : clock_(r.clock ? r.clock : &RealClock()),
      answer_wait_(r.AnswerWait > Duration::zero() ? r.AnswerWait : kAnswerWait),
      group_(std::move(group)),
      events_(std::make_shared<EventQueue>(kEventQueueSize)) {
  MutexLock lock(mu_);
  mode_ = o.mode;
  effort_ = o.effort;
}

Result<std::unique_ptr<session>> session::start(const Context& ctx, const Runner& r, const StartOptions& o) {
  if (o.dir.empty()) return Failf("codex: a folder is needed");
  if (o.resume && o.session_id.empty()) return Failf("codex: a session id is needed to resume");
  // The mode is looked up before anything is launched, so an unknown one fails without leaving a
  // child to clean up.
  const Policy policy = TRY(policyFor(o.mode));
  const std::string program = o.binary.empty() ? "codex" : o.binary;
  EnvList base = o.env ? *o.env : Environ();
  TRY(CheckLaunchArgs(o.extra_args, kReserved));
  // Extra arguments go in front of the subcommand, so Codex reads them as its general options.
  std::vector<std::string> args = o.extra_args;
  args.emplace_back("app-server");
  if (auto st = CheckCommandLine("darwin", program, args); !st) return Fail(Wrap(st.error(), "codex"));

  ProcessOptions popts;
  popts.argv = {program};
  popts.argv.insert(popts.argv.end(), args.begin(), args.end());
  // The key variables are taken out of the base environment first and the caller's extras are
  // added afterwards, so that removal does not touch the extras.
  popts.env = WithExtraEnv(Env(std::move(base), o.config_dir), o.extra_env);
  popts.dir = o.dir;
  popts.pipe_stdin = true;
  popts.pipe_stdout = true;
  popts.error_tail = kErrorTail;
  popts.clock = r.clock;
  auto group = NewGroup(std::move(popts));
  // The child is ended by Close, not by the caller's context.
  if (auto st = group->Start(Context::Background()); !st) return Fail(Wrap(st.error(), "codex: start"));
  // Taken before the group moves into the session. The move hands over ownership while the Group
  // stays where it is.
  Process* proc = group->process();
  auto s = std::make_unique<session>(r, std::move(group), o);
  // The reader and the guard below use this plain pointer because s is moved out to the caller.
  // The session's address does not change when that happens.
  session* p = s.get();
  // The reader has to run before the first call, since it is what delivers the answers.
  if (auto st = p->workers_.Start([p, out = proc->StdoutFd(), ex = proc->ExitFd()] { p->read(out, ex); });
      !st) {
    // Without its reader the session cannot end by itself: end it here.
    (void)p->group_->Kill();
    (void)p->group_->Wait();
    // With closed_ set and done_ closed, the destructor's Close neither ends the group again nor
    // waits for a reader that did not start.
    p->closed_.store(true);
    p->events_->Close();
    p->done_.Close();
    return Fail(Wrap(st.error(), "codex: start"));
  }
  // From here every failure closes the session before it is reported.
  ScopeGuard closer([p] { (void)p->Close(); });
  // The order is the protocol's: the initialize request and its answer, the initialized
  // notification, and then the thread.
  if (auto st = p->call(ctx, "initialize", initializeParams()); !st)
    return Fail(Wrap(st.error(), "codex: initialize"));
  TRY(p->write(message{.method = "initialized"}));
  const std::string method = o.resume ? "thread/resume" : "thread/start";
  // The thread takes the sandbox by its hyphenated name, such as "workspace-write". Turns use the
  // other spelling, sandbox_type, inside an object.
  boost::json::object params{
      {"cwd", o.dir}, {"approvalPolicy", policy.approval}, {"sandbox", policy.sandbox}};
  if (!o.model.empty()) params["model"] = o.model;
  if (o.resume) params["threadId"] = o.session_id;
  auto answer = p->call(ctx, method, WriteJson(params));
  if (!answer) return Fail(Wrapf(answer.error(), "codex: {}", method));
  auto thread = DecodeJson<threadAnswer>(*answer);
  // An answer that decodes but has no id is a failure too, because later turns, steers and
  // interrupts have to name the thread.
  if (!thread || thread->thread.id.empty()) return Failf("codex: {}: no thread in the answer", method);
  {
    // The reader is already running, so even here the shared fields are written under the lock.
    MutexLock lock(p->mu_);
    p->thread_id_ = thread->thread.id;
  }
  // Past this point the session belongs to the caller. Notifications that came during the
  // handshake may have put events in the queue ahead of "started".
  closer.Dismiss();
  p->emit(Event{.kind = std::string(kKindStarted),
                .at = p->clock_->Wall(),
                .session_id = thread->thread.id,
                .model = thread->model,
                .mode = o.mode});
  return s;
}

// The reader works on this object, so it has to be finished before the members go away.
session::~session() {
  (void)Close();  // always OK; waits for the reader
  workers_.JoinAll();
}

// The first caller shuts the group down; later ones only wait for done_, as does a Close after the
// child has ended by itself. The reader closes done_ as its last step, so Close must not be called
// from the reader's own thread, which would wait for itself.
Status session::Close() {
  if (!closed_.exchange(true)) {
    (void)group_->Close(kCloseGrace);  // closes input, gives 5 s, kills the group
  }
  (void)done_.Wait(Context::Background());
  return OkStatus();
}

int session::PID() { return group_ ? group_->Pid() : 0; }

// ---- writing and calling ----

Status session::writeLocked(const message& m) {
  // The caller holds mu_, which keeps two messages from mixing on the child's input. A closed
  // session and a failed write give the same kErrEnded.
  if (closed_.load()) return Fail(kErrEnded);
  Process* p = group_->process();
  if (!p || !p->WriteStdin(EncodeJson(m) + "\n")) return Fail(kErrEnded);
  return OkStatus();
}

Status session::write(const message& m) {
  MutexLock lock(mu_);
  return writeLocked(m);
}

// Sends one request and waits for its answer. An error answer comes back as a message, not as a
// failed Result, so that Steer can look at its text; call turns it into an Error. Must not run on
// the reader's thread, which is the one that delivers the answer.
Result<message> session::exchange(const Context& ctx, const std::string& method, std::string params,
                                  std::optional<Event> taken) {
  // Shared, because the reader may still hold the entry when the caller stops waiting.
  auto entry = std::make_shared<pending>();
  entry->answer = std::make_shared<Queue<message>>(1);
  entry->taken = std::move(taken);
  std::string key;
  {
    MutexLock lock(mu_);
    key = std::to_string(++next_id_);
    // Filed before the line goes out, so that its answer always finds it.
    calls_[key] = entry;
    // Numbering, filing and writing happen under one lock, so requests go out in the order of
    // their ids.
    if (auto st =
            writeLocked(message{.id = RawJson{key}, .method = method, .params = RawJson{std::move(params)}});
        !st) {
      calls_.erase(key);
      return Fail(st.error());
    }
  }
  // Runs on each way out from here on. An answer that comes after a timeout then finds no entry
  // and is dropped.
  ScopeGuard forget([this, &key] {
    MutexLock lock(mu_);
    calls_.erase(key);
  });
  ScopedContext limit(WithTimeout(ctx, answer_wait_, *clock_));
  (void)WaitAny(limit, {entry->answer.get(), &done_});  // what ended the wait is read below
  // The answer is looked for first, so one that arrived just as the session ended or time ran out
  // still counts. After that come the session's end and the caller's own context; what remains is
  // the answer limit.
  if (auto m = entry->answer->TryPop()) return std::move(*m);
  if (done_.Closed()) return Fail(kErrEnded);
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return Failf("codex: {}: no answer in {}", method, FormatDuration(answer_wait_));
}

Result<std::string> session::call(const Context& ctx, const std::string& method, std::string params,
                                  std::optional<Event> taken) {
  message m = TRY(exchange(ctx, method, std::move(params), std::move(taken)));
  if (m.error) return Fail(errorOf(*m.error));
  return std::move(m.result.text);
}

// Called from the reader while it handles turn/completed, so it cannot wait for the answer. It
// leaves a function in then, which answered runs when the answer arrives. If the write fails, the
// entry is taken back and no limits event follows.
void session::askLimits() {
  auto entry = std::make_shared<pending>();
  entry->then = [this](std::string_view result) { return limitsAnswer(result, clock_->Wall()); };
  MutexLock lock(mu_);
  const std::string key = std::to_string(++next_id_);
  calls_[key] = entry;
  if (!writeLocked(message{.id = RawJson{key}, .method = "account/rateLimits/read"})) calls_.erase(key);
}

// ---- the contract ----

Status session::Send(const Context& ctx, const std::string& text) {
  std::string thread, model, effort;
  Mode mode;
  {
    // The fields are copied and the lock let go before the call: exchange takes mu_ itself, and
    // the reader needs it to deliver the answer.
    MutexLock lock(mu_);
    thread = thread_id_;
    mode = mode_;
    model = model_;
    effort = effort_;
  }
  const Policy policy = TRY(policyFor(mode));
  // The approval and sandbox policy go with each turn, which is how a SetMode made between turns
  // takes effect.
  boost::json::object params{{"threadId", thread},
                             {"input", textInput(text)},
                             {"approvalPolicy", policy.approval},
                             {"sandboxPolicy", boost::json::object{{"type", policy.sandbox_type}}}};
  if (!model.empty()) params["model"] = model;
  if (!effort.empty()) params["effort"] = effort;
  std::string result = TRY(call(ctx, "turn/start", WriteJson(params)));
  // An answer that does not decode is still a success, since the turn's id can also arrive with
  // turn/started.
  if (auto t = DecodeJson<turnParams>(result); t) {
    MutexLock lock(mu_);
    turnStarted(t->turn.id);
  }
  return OkStatus();
}

Status session::Reply(const Context&, const std::string& request_id, const Answer& answer) {
  std::optional<RawJson> raw;
  {
    MutexLock lock(mu_);
    // The request is taken out as it is answered, so a second reply to the same id fails instead
    // of reaching Codex.
    if (auto it = asks_.find(request_id); it != asks_.end()) {
      raw = std::move(it->second);
      asks_.erase(it);
    }
  }
  if (!raw) return Failf("codex: no open permission request {}", Quote(request_id));
  // A refusal wins over always: allow false gives "decline" whatever always says.
  const char* decision = !answer.allow ? "decline" : answer.always ? "acceptForSession" : "accept";
  // The raw id goes back as it came, quotes included, so that the server recognises its own
  // request.
  return write(message{.id = std::move(*raw),
                       .result = RawJson{WriteJson(boost::json::object{{"decision", decision}})}});
}

Status session::SetMode(const Context&, const Mode& mode) {
  // Checked first, so an unknown mode leaves the old one in place and no event goes out.
  TRY(policyFor(mode));
  {
    MutexLock lock(mu_);
    mode_ = mode;
  }
  // Codex hears of it with the next turn.
  emit(Event{.kind = std::string(kKindMode), .at = clock_->Wall(), .mode = mode});
  return OkStatus();
}

// An empty model clears the choice, and later turns then name none, while an empty effort keeps
// the earlier one. Neither a message nor an event goes out; the next turn carries the values.
Status session::SetModel(const Context&, const std::string& model, const std::string& effort) {
  MutexLock lock(mu_);
  model_ = model;
  if (!effort.empty()) effort_ = effort;
  return OkStatus();
}

Status session::Interrupt(const Context& ctx) {
  std::string thread, turn;
  {
    MutexLock lock(mu_);
    thread = thread_id_;
    turn = turn_id_;
  }
  // With no turn under way there is nothing to stop, and that counts as success.
  if (turn.empty()) return OkStatus();
  // The turn's end comes later, as "turn/completed".
  TRY(call(ctx, "turn/interrupt", WriteJson(boost::json::object{{"threadId", thread}, {"turnId", turn}})));
  return OkStatus();
}

Status session::Steer(const Context& ctx, const std::string& request_id, const std::string& text) {
  std::string thread, turn;
  {
    MutexLock lock(mu_);
    thread = thread_id_;
    turn = turn_id_;
  }
  if (closed_.load() || turn.empty()) return Fail(kErrNoTurn);
  // The reader emits this event when the answer arrives, so its place among the other events
  // follows Codex's output. The request_id is for the caller to match and is not sent to Codex.
  Event steered{.kind = std::string(kKindSteered), .ok = true, .request_id = request_id};
  boost::json::object params{{"threadId", thread}, {"expectedTurnId", turn}, {"input", textInput(text)}};
  // Uses exchange because the wording of a refusal decides which error the caller sees.
  message m = TRY(exchange(ctx, "turn/steer", WriteJson(params), std::move(steered)));
  if (!m.error) return OkStatus();
  // Codex refuses in words, so the text is searched. A match means the turn ended in between;
  // other refusals keep kErrTurnClosed as their cause with Codex's message added.
  if (m.error->message.find("no active turn to steer") != std::string::npos) return Fail(kErrNoTurn);
  return Fail(
      Error::WithCause(fmt::format("{}: {}", kErrTurnClosed.message(), m.error->message), kErrTurnClosed));
}

// ---- turn tracking ----

void session::turnStarted(const std::string& turn_id) {
  // A late answer for a turn that already completed does not bring it back.
  if (!turn_id.empty() && turn_id != ended_) turn_id_ = turn_id;
}

void session::follow(const std::string& method, std::string_view params) {
  if (method != "turn/started" && method != "turn/completed") return;
  auto t = DecodeJson<turnParams>(params);
  if (!t) return;
  MutexLock lock(mu_);
  if (method == "turn/started") {
    turnStarted(t->turn.id);
  } else {
    // Remembered even when turn_id_ is not yet set. If turn/completed for u-1 is handled before
    // Send has read the answer to turn/start, turnStarted then finds u-1 in ended_ and leaves the
    // session without a turn.
    ended_ = t->turn.id;
    // The end of an older turn must not clear a newer one.
    if (turn_id_ == t->turn.id) turn_id_.clear();
  }
}

// ---- reading ----

void session::emit(Event e) {
  // A full queue makes the reader wait for the pump rather than drop.
  (void)events_->Push(Context::Background(), std::move(e));
}

void session::read(int out_fd, int exit_fd) {
  // A read error or an over-long line ends the reading as the output's end does.
  (void)claude::eachLine(out_fd, exit_fd, kMaxLine, [this](std::string_view line) {
    // Runs on the reader's thread, so anything slow in handle holds up the answers that callers
    // wait for.
    handle(line);
    return true;
  });
  Status exit = group_->Wait();
  // From here on writes fail with kErrEnded, also when the child ended without a Close.
  closed_.store(true);
  Event exited{.kind = std::string(kKindExited), .at = clock_->Wall(), .ok = exit.has_value()};
  if (!exit) {
    // The child's error output may carry a token or a sign-in link.
    exited.text = HideSecrets(TrimUnicodeSpace(exit.error().message() + "\n" + group_->ErrorTail()));
  }
  // The order matters: "exited" is the reader's last event, then the queue closes, then done_.
  // Whoever waits on done_ can count on the event having been queued.
  emit(std::move(exited));
  events_->Close();
  done_.Close();
}

void session::handle(std::string_view line) {
  auto m = DecodeJson<message>(line);
  if (!m) return;  // not a message: nothing in it for anyone
  // Method and id together decide: both mean a request from the server, a method alone a
  // notification, an id alone an answer. A message with neither is dropped.
  if (!m->method.empty() && !m->id.empty()) {
    request(*m);
  } else if (!m->method.empty()) {
    // The turn's state changes before its events go out, so whoever reads the end of a turn no
    // longer finds it under way.
    follow(m->method, m->params.text);
    for (auto& e : Parse(m->method, m->params.text, clock_->Wall())) emit(std::move(e));
    if (m->method == "turn/completed") askLimits();
  } else if (!m->id.empty()) {
    answered(*m);
  }
}

void session::answered(const message& m) {
  std::shared_ptr<pending> entry;
  {
    MutexLock lock(mu_);
    auto it = calls_.find(idKey(m.id));
    if (it == calls_.end()) return;  // late or never asked
    entry = it->second;
    // Entries with a then have no caller waiting, so they are removed here. The others are removed
    // by the guard in exchange.
    if (entry->then) calls_.erase(it);
  }
  // Emitted before the answer is handed over, so the "steered" event is queued by the time Steer
  // returns. An error answer emits nothing.
  if (entry->taken && !m.error) {
    Event e = *entry->taken;
    e.at = clock_->Wall();
    emit(std::move(e));
  }
  if (entry->answer) (void)entry->answer->TryPush(m);  // room for the one answer
  if (entry->then && !m.error) {
    for (auto& e : entry->then(m.result.text)) emit(std::move(e));
  }
}

void session::request(const message& m) {
  const std::string key = idKey(m.id);
  const bool files = m.method == "item/fileChange/requestApproval";
  const bool command = m.method == "item/commandExecution/requestApproval";
  // Other requests get an error at once, so that the server is not left waiting for an answer.
  if (!files && !command) {
    (void)write(message{
        .id = m.id, .error = rpcError{.code = kNoMethod, .message = "Varnel does not handle " + m.method}});
    return;
  }
  approval a;
  // Details that do not decode leave the approval empty, but the person is still asked, because
  // Codex is waiting for a decision.
  if (auto p = DecodeJson<approval>(m.params.text.empty() ? "{}" : m.params.text)) a = std::move(*p);
  Event e{.kind = std::string(kKindPermission), .at = clock_->Wall(), .tool_id = a.itemId, .request_id = key};
  if (files) {
    e.tool = "file_change";
    e.input = RawJson{"{}"};
    e.text = a.reason.empty() ? "Change files" : a.reason;
    e.always = "changes like these again, in this session";
  } else {
    const std::string text = commandText(a.command.text);
    e.tool = "command";
    e.input = RawJson{WriteJson(boost::json::object{{"command", text}, {"cwd", a.cwd}})};
    // Without a reason from Codex, the command ls reads as "Run ls".
    e.text = a.reason.empty() ? "Run " + text : a.reason;
    e.always = "this command again, in this session";
  }
  {
    // Filed before the event goes out, so that a reply always finds it.
    MutexLock lock(mu_);
    // The key is what the event shows as request_id, and the raw id beside it is what Reply sends
    // back.
    asks_[key] = m.id;
  }
  emit(std::move(e));
}

// ---- the mode table and the environment ----

Result<Policy> policyFor(std::string_view mode) {
  // The three values are the approval policy, the sandbox name for thread/start and the sandbox
  // type for turn/start. The last two must describe the same sandbox, or the first turn would
  // change what the thread began with.
  if (mode == kModeAsk) return Policy{"untrusted", "workspace-write", "workspaceWrite"};
  if (mode == kModeAuto || mode == kModeAcceptEdits)
    return Policy{"on-request", "workspace-write", "workspaceWrite"};
  if (mode == kModeFull) return Policy{"never", "danger-full-access", "dangerFullAccess"};
  if (mode == kModePlan) return Policy{"on-request", "read-only", "readOnly"};
  return Failf("codex: unknown mode {}", Quote(mode));
}

// Takes keys, tokens and the service address out of the child's environment. With an empty home, a
// CODEX_HOME already there stays. Otherwise the old one is removed before the new one is added,
// which leaves a single value.
EnvList Env(EnvList env, const std::string& home) {
  env = withoutVars(std::move(env),
                    {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_ACCESS_TOKEN", "OPENAI_FEDERATION_RULE_ID",
                     "OPENAI_IDENTITY_TOKEN_FILE", "OPENAI_BASE_URL"});
  if (!home.empty()) {
    env = withoutVars(std::move(env), {"CODEX_HOME"});
    env.push_back("CODEX_HOME=" + home);
  }
  return env;
}

}  // namespace varnel::agent::codex
