// The turns' record of the threads whose agents run, the thread commands
// that need nothing more (mode, model, reply, interrupt), and what the
// rest of the runner asks of live threads.
#include "internal/turns/turns.h"

#include <fmt/format.h>

#include "internal/host/wire.h"
#include "internal/link/secrets.h"
#include "internal/turns/attachments.h"
#include "internal/turns/turn_shared.h"

namespace varnel::runner {

namespace {

// Used only when the options give no help text of their own; the place takes the folder.
constexpr std::string_view kAddFolderHelp = "Add it there with `varnel-agent folders add {}`";
constexpr std::string_view kReadOnlyReply =
    "This session only reads: Varnel runs and changes nothing for it on this device.";

}  // namespace

// The object must be owned by a shared_ptr, because the tasks that wait for an agent's end keep it
// alive through shared_from_this.
std::shared_ptr<Turns> Turns::New(TurnOptions options) {
  return std::shared_ptr<Turns>(new Turns(std::move(options)));
}

Turns::Turns(TurnOptions options) : o_(std::move(options)) {}

// The agents are stopped first, since pump tasks may be waiting for them to end; waiting first
// could hang on an agent nobody has told to stop.
Turns::~Turns() {
  stopAll();
  pumps_.waitAll();
}

void Turns::Thread::stop() {
  {
    // The flag is set before the session closes, so whoever sees the stream end can already tell
    // that the stop was asked for. The lock is released before the call into the session.
    MutexLock lock(mu);
    closing = true;
  }
  (void)sess->Close();  // the pump sees the end of the stream either way
}

// Gives null for a thread that is unknown or whose agent has ended but is still recorded. The
// pointer keeps the record alive, not the agent, which may end right after. It takes mu_ itself,
// so call it without that lock.
Turns::ThreadPtr Turns::liveThread(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second->done.Closed()) return nullptr;
  return it->second;
}

void Turns::fail(Host& host, const std::string& thread_id, const std::string& text) {
  host.setState(thread_id, State{.state = "failed", .text = text});
}

void Turns::progress(Host& host, const std::string& thread_id, const std::string& text) {
  agent::Event e;
  e.kind = std::string(agent::kKindProgress);
  e.at = o_.Now->Wall();
  e.text = text;
  Emit(host, "event", thread_id, e);
}

std::string Turns::folderHelp(const std::string& folder) const {
  return o_.FolderHelp.empty() ? fmt::format(fmt::runtime(kAddFolderHelp), folder) : o_.FolderHelp;
}

std::string Turns::attachText(const Context& ctx, const std::string& dir, const std::vector<Attachment>& a,
                              std::string text) {
  AttachOptions ao{o_.HubURL, o_.Token, o_.Git, o_.Log.get()};
  return attach(ctx, ao, dir, a, std::move(text));
}

// Carries out one command from the hub, chosen by its type; unknown types are ignored. Most work
// runs on a context that the end of the command does not cancel, while a steer request keeps the
// cancellable one.
void Turns::command(Host& host, const Context& ctx, const Frame& f) {
  const std::string& id = f.thread_id;
  Context bg = WithoutCancel(ctx);
  if (f.type == "start" || f.type == "chief_turn_start") {
    // A start without data is valid and uses the defaults; data that cannot be read drops the
    // command.
    std::optional<Start> st = f.data.empty() ? std::optional<Start>(Start{}) : readData<Start>(f);
    if (!st || refusedForCompany(host, id, *st)) return;
    if (o_.Moves) o_.Moves->endArrival(id);
    {
      // The context and runtime are recorded before the start, so that they are in place when the
      // agent is set up. A command without a runtime leaves the earlier one standing.
      MutexLock lock(mu_);
      keepContext(id, *st, contexts_[id]);
      if (st->runtime) runtimes_[id] = *st->runtime;
    }
    if (f.type == "chief_turn_start" && o_.Chiefs) {
      o_.Chiefs->chiefStart(bg, id, chiefTurnOf(*st), [&] { start(host, bg, id, *st); });
    } else {
      start(host, bg, id, *st);
    }
  } else if (f.type == "send") {
    std::optional<Send> msg = readData<Send>(f);
    if (!msg || refusedForCompany(host, id, *msg)) return;
    {
      MutexLock lock(mu_);
      keepContext(id, *msg, contexts_[id]);
      if (msg->runtime) runtimes_[id] = *msg->runtime;
    }
    if (o_.Moves) o_.Moves->endArrival(id);
    send(host, bg, id, std::move(*msg));
  } else if (f.type == "mode") {
    std::optional<ModeData> m = readData<ModeData>(f);
    ThreadPtr t = liveThread(id);
    // A read-only thread keeps its mode whatever the hub sends; its model may still change.
    if (m && t && !t->read_only) switchMode(host, bg, *t, m->mode);
  } else if (f.type == "model") {
    std::optional<ModelData> m = readData<ModelData>(f);
    ThreadPtr t = liveThread(id);
    if (m && t) switchModel(host, bg, *t, m->model, m->effort);
  } else if (f.type == "reply") {
    std::optional<ReplyData> r = readData<ReplyData>(f);
    if (!r) return;
    ThreadPtr t = liveThread(id);
    if (!t) return;
    // For a read-only thread any approval becomes a refusal before the agent sees it, and the
    // answers are dropped. A message that came with the reply is kept.
    if (t->read_only) {
      r->allow = false;
      r->always = false;
      r->answers.clear();
      if (r->message.empty()) r->message = std::string(kReadOnlyReply);
    }
    agent::Answer a{r->allow, r->always, r->message, r->answers};
    // If the agent did not take the reply, the request stays open and the thread's state is left
    // alone.
    if (Status st = t->sess->Reply(bg, r->request_id, a); !st) {
      host.log().Warn("runner: reply", {{"thread", id}, {"err", st.error()}});
      return;
    }
    bool others;
    {
      // With two requests open, the first reply leaves one and the state stays waiting; the second
      // empties the set and the state becomes working.
      MutexLock lock(t->mu);
      t->open.erase(r->request_id);
      others = !t->open.empty();
    }
    host.setState(id, State{.state = others ? "waiting" : "working"});
  } else if (f.type == "interrupt") {
    (void)takeAfterCompact(id);                                      // the held message is dropped
    if (ThreadPtr t = liveThread(id)) (void)t->sess->Interrupt(bg);  // the result is not looked at
  } else if (f.type == "stop") {
    (void)takeAfterCompact(id);
    stopThread(host, id);
  } else if (f.type == "restart") {
    std::optional<RestartData> r = readData<RestartData>(f);
    // Restart data that is missing or unreadable means a restart without force.
    restart(host, id, r && r->force);
  } else if (f.type == "request") {
    steer(host, ctx, f);
  }
}

// True means that the caller must drop the command. Sessions that are not a company's pass. A
// refused turn that has an id is reported as dropped, so the hub does not wait for it.
bool Turns::refusedForCompany(Host& host, const std::string& thread_id, const Session& s) {
  if (!s.company || !host.notLent()) return false;
  host.log().Info("runner: refused a company turn: this device no longer works for the company",
                  {{"thread", thread_id}});
  if (!s.turn.empty()) Emit(host, "turns_dropped", thread_id, TurnsDropped{{s.turn}});
  // A turn under way ends by the company rule at its end; the thread's
  // state stays as it is meanwhile.
  if (ThreadPtr t = liveThread(thread_id); t && t->isBusy()) return true;
  fail(host, thread_id, std::string(kNoLongerLent));
  return true;
}

// The record changes only after the agent has accepted the mode. After a failure the old value
// stays, so a later catchUp sees the difference and tries again.
void Turns::switchMode(Host& host, const Context& ctx, Thread& t, const agent::Mode& mode) {
  if (Status st = t.sess->SetMode(ctx, mode); !st) {
    host.log().Warn("runner: mode", {{"thread", t.id}, {"err", st.error()}});
    return;
  }
  MutexLock lock(t.mu);
  t.mode = mode;
}

void Turns::switchModel(Host& host, const Context& ctx, Thread& t, const std::string& model,
                        const std::string& effort) {
  if (Status st = t.sess->SetModel(ctx, model, effort); !st) {
    host.log().Warn("runner: model", {{"thread", t.id}, {"err", st.error()}});
    return;
  }
  // Taken only after the agent's call, so a slow agent does not hold up others who need the
  // thread's lock.
  MutexLock lock(t.mu);
  t.model = model;
  t.effort = effort;
}

// Brings an idle thread's agent to the mode and model that a session names. Read-only and busy
// threads are left as they are.
void Turns::catchUp(Host& host, const Context& ctx, Thread& t, const Session& s) {
  if (t.read_only || t.isBusy()) return;
  bool mode, model;
  {
    // Only the comparison is made under the lock, because switchMode and switchModel take it
    // themselves. A mode that is not valid is passed over, while a change of effort alone sends
    // model and effort together.
    MutexLock lock(t.mu);
    mode = agent::Valid(s.mode) && s.mode != t.mode;
    model = s.model != t.model || s.effort != t.effort;
  }
  if (mode) switchMode(host, ctx, t, s.mode);
  // The model is caught up whatever became of the mode.
  if (model) switchModel(host, ctx, t, s.model, s.effort);
}

Response Turns::putSecret(const Frame& f) {
  std::optional<SecretRequest> req = readData<SecretRequest>(f);
  // The name is checked before use because it becomes both an environment name and a file name in
  // the secrets folder.
  if (!req || !req->secret || !link::ValidSecretName(req->secret->name)) {
    return Response{.error = "The secret could not be read."};
  }
  const SecretValue& sv = *req->secret;
  {
    MutexLock lock(mu_);
    // A secret may come before any start, when the thread has no context yet. Other values are
    // kept, and one of the same name is replaced.
    std::optional<AgentContext>& kept = contexts_[f.thread_id];
    AgentContext next = kept.value_or(AgentContext{});
    next.env[sv.name] = sv.value;
    kept = std::move(next);
  }
  SecretPut put;
  // A failed write is no error to the caller: the value is already in the context, and the answer
  // just has no path.
  if (Result<std::string> dir = ensureSecretsDir(f.thread_id);
      dir && writeSecretFile(*dir, sv.name, sv.value)) {
    put.path = *dir + "/" + sv.name;
  }
  return Answer(put);
}

// Looks at the record itself, so a thread whose agent has ended still counts while it is listed.
bool Turns::readOnly(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = threads_.find(thread_id);
  return it != threads_.end() && it->second->read_only;
}

std::map<std::string, std::string> Turns::repoDirs(const std::string& thread_id) {
  // A running thread's repositories are those its project session records.
  if (!liveThread(thread_id) || !o_.State) return {};
  std::optional<ProjectSession> p = o_.State->project(thread_id);
  if (!p || !p->repos) return {};
  return *p->repos;
}

std::vector<std::string> Turns::alive() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  // The test is made here and not through liveThread, which would take mu_ a second time.
  for (const auto& [id, t] : threads_) {
    if (!t->done.Closed()) out.push_back(id);
  }
  return out;
}

bool Turns::isAlive(const std::string& thread_id) { return liveThread(thread_id) != nullptr; }

// Includes threads whose agents have ended but are still recorded, unlike alive.
std::map<std::string, std::string> Turns::workDirs() {
  MutexLock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, t] : threads_) out[id] = t->dir;
  return out;
}

bool Turns::isBusy(const std::string& thread_id) {
  ThreadPtr t = liveThread(thread_id);
  return t && !t->done.Closed() && t->isBusy();
}

int Turns::pumps() { return pumps_.running(); }

// Returns a copy made under the lock. The entry can exist without a context, since command creates
// it on lookup, so both cases give an empty set.
link::Secrets Turns::secrets(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = contexts_.find(thread_id);
  if (it == contexts_.end() || !it->second) return {};
  return it->second->env;
}

// Empty until a start or send has brought a runtime, and again after a stop has forgotten the
// thread.
std::optional<link::ProviderRuntime> Turns::threadRuntime(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = runtimes_.find(thread_id);
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnel::runner
