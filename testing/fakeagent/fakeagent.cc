/*
 * Provides two test doubles for the agent contract: one runs in memory and keeps what it was told
 * in a FakeSession, the other talks to a child process over pipes. ScriptedAgent::Start creates
 * the record, lets on_start shape it, lists it and returns a ScriptedSession that shares it.
 * Session calls then append to the record under its mu and answer from fields the test set.
 * ProgramAgent::Start launches a process group for a ProgramSession, whose reader thread decodes
 * output lines into events. When either session ends, an exited event goes in before its queue
 * closes.
 */
#include "testing/fakeagent/fakeagent.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/agent/group.h"
#include "internal/base/record.h"

namespace varnel::testing {

namespace {

class ScriptedSession : public agent::Session,
                        public agent::Killer,
                        public agent::PIDer,
                        public agent::TurnSender,
                        public agent::Steerer,
                        public agent::ToolSteerer,
                        public agent::TaskStopper {
 public:
  ScriptedSession(std::shared_ptr<FakeSession> s, ScriptedAbilities a) : s_(std::move(s)), a_(a) {}
  // Ends the stream even when Close was ignored; after an earlier End this does nothing, so no
  // second exited event appears.
  ~ScriptedSession() override { s_->End(false, "closed"); }

  Status Close() override {
    {
      // The lock must be gone before End, which takes the same non-recursive mutex.
      std::lock_guard lock(s_->mu);
      ++s_->closes;
      if (s_->ignores_close) return {};
    }
    s_->End(true);
    return {};
  }
  std::shared_ptr<agent::EventQueue> Events() override { return s_->events; }
  Status Interrupt(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->interrupts;
    return {};
  }
  Status Reply(const Context&, const std::string& request_id, const agent::Answer& answer) override {
    std::lock_guard lock(s_->mu);
    s_->replies.emplace_back(request_id, answer);
    return {};
  }
  Status Send(const Context&, const std::string& text) override { return take("", text); }
  Status SendTurn(const Context&, const std::string& turn_id, const std::string& text) override {
    return take(turn_id, text);
  }
  Status SetMode(const Context&, const agent::Mode& mode) override {
    std::lock_guard lock(s_->mu);
    s_->modes.push_back(mode);
    // The mode is recorded before the error is returned, so a refused switch still shows in modes.
    if (s_->switch_error) return Fail(*s_->switch_error);
    return {};
  }
  Status SetModel(const Context&, const std::string& model, const std::string& effort) override {
    std::lock_guard lock(s_->mu);
    s_->models.push_back(model + "/" + effort);
    if (s_->switch_error) return Fail(*s_->switch_error);
    return {};
  }
  Status Kill() override {
    {
      std::lock_guard lock(s_->mu);
      ++s_->kills;
    }
    s_->End(false, "signal: killed");
    return {};
  }
  int PID() override { return a_.pid; }
  Status Steer(const Context&, const std::string& message_id, const std::string& text) override {
    std::lock_guard lock(s_->mu);
    s_->steers.push_back(message_id + ":" + text);
    if (s_->steer_error) return Fail(*s_->steer_error);
    return {};
  }
  Status SteerNow(const Context&, const std::string& message_id) override {
    std::lock_guard lock(s_->mu);
    s_->steer_nows.push_back(message_id);
    if (s_->steer_now_error) return Fail(*s_->steer_now_error);
    return {};
  }
  Status StopTask(const Context&, const std::string& task_id) override {
    std::lock_guard lock(s_->mu);
    s_->stopped_tasks.push_back(task_id);
    if (s_->stop_task_error) return Fail(*s_->stop_task_error);
    return {};
  }
  bool SteerWaits(const std::string&) override {
    std::lock_guard lock(s_->mu);
    return s_->steer_waits;
  }
  // The pointers refer to this session and hold only while it lives. One steerer flag offers both
  // steering interfaces, and a pid of 0 leaves pider unset.
  agent::SessionAbilities abilities() override {
    agent::SessionAbilities out;
    if (a_.steerer) {
      out.steerer = this;
      out.tool_steerer = this;
    }
    if (a_.killer) out.killer = this;
    if (a_.task_stopper) out.task_stopper = this;
    if (a_.turn_sender) out.turn_sender = this;
    if (a_.pid > 0) out.pider = this;
    return out;
  }

 private:
  // Shared by Send, which passes an empty turn, and SendTurn. A refused message is not recorded,
  // and an empty turn adds only to sent, so positions in sent and turns need not match.
  Status take(const std::string& turn, const std::string& text) {
    std::function<void(FakeSession&, const std::string&)> script;
    {
      std::lock_guard lock(s_->mu);
      if (s_->refuse_send) return Failf("agent: this turn cannot take a message");
      s_->sent.push_back(text);
      if (!turn.empty()) s_->turns.push_back(turn);
      // The script is copied under the lock and run after it, so it can call End or Sent, which
      // lock mu themselves.
      script = s_->on_send;
    }
    if (script) script(*s_, text);
    return {};
  }

  std::shared_ptr<FakeSession> s_;
  ScriptedAbilities a_;
};

// The fake agent program's session: its events come from its output.
class ProgramSession : public agent::Session, public agent::PIDer {
 public:
  explicit ProgramSession(std::unique_ptr<agent::Group> g) : group_(std::move(g)) {
    reader_ = std::jthread([this] { read(); });
  }
  // The group is closed before the join because the reader stays blocked until its pipe ends.
  ~ProgramSession() override {
    (void)group_->Close(std::chrono::milliseconds(200));  // the reader sees the end
    reader_.join();
  }
  Status Close() override { return group_->Close(std::chrono::milliseconds(200)); }
  std::shared_ptr<agent::EventQueue> Events() override { return events_; }
  Status Interrupt(const Context&) override { return {}; }
  Status Reply(const Context&, const std::string&, const agent::Answer&) override { return {}; }
  Status Send(const Context&, const std::string& text) override {
    std::string line = text;
    // The program takes one message a line, so inner newlines become spaces: "a\nb" goes out as "a
    // b" and one newline.
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    line += "\n";
    int fd = group_->process()->StdinFd();
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Failf("agent: session has ended");
    }
    return {};
  }
  Status SetMode(const Context&, const agent::Mode&) override { return {}; }
  Status SetModel(const Context&, const std::string&, const std::string&) override { return {}; }
  int PID() override { return group_->Pid(); }
  agent::SessionAbilities abilities() override { return {.pider = this}; }

 private:
  void read() {
    int fd = group_->process()->StdoutFd();
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // End of output and a read error both stop the loop; an unfinished last line left in buf is
      // dropped.
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // One read may carry several lines or part of one: "A\nB\nC" decodes A and B and keeps C for
      // the next read.
      for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        Result<agent::Event> e = DecodeJson<agent::Event>(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        // The line was erased first, so one that does not decode is skipped and not found again.
        if (!e) continue;
        e->at = std::chrono::system_clock::now();
        (void)events_->Push(Context::Background(), std::move(*e));
      }
    }
    // Waits only after the output has ended, so exited comes after the decoded events and carries
    // the group's result.
    Status waited = group_->Wait();
    agent::Event exited = EventOf(agent::kKindExited, waited ? "" : waited.error().message());
    exited.ok = bool(waited);
    (void)events_->Push(Context::Background(), std::move(exited));
    events_->Close();
  }

  std::unique_ptr<agent::Group> group_;
  std::shared_ptr<agent::EventQueue> events_ =
      std::make_shared<agent::EventQueue>(agent::kEventQueueSize * 64);
  std::jthread reader_;
};

}  // namespace

void FakeSession::Push(agent::Event e) {
  if (e.at == WallTime{}) e.at = std::chrono::system_clock::now();
  (void)events->Push(Context::Background(), std::move(e));
}

void FakeSession::End(bool ok, const std::string& text) {
  {
    std::lock_guard lock(mu);
    // The first End wins; the ok and text of later ones are ignored.
    if (ended_) return;
    ended_ = true;
  }
  agent::Event e = EventOf(agent::kKindExited, text);
  e.ok = ok;
  Push(std::move(e));
  events->Close();
}

std::vector<std::string> FakeSession::Sent() const {
  std::lock_guard lock(mu);
  return sent;
}

int FakeSession::Closes() const {
  std::lock_guard lock(mu);
  return closes;
}

Result<std::unique_ptr<agent::Session>> ScriptedAgent::Start(const Context&,
                                                             const agent::StartOptions& opts) {
  auto s = std::make_shared<FakeSession>();
  s->opts = opts;
  {
    std::lock_guard lock(mu_);
    if (!fail_.empty()) return Fail(Error(fail_));
  }
  // Runs without mu_ and before the session is listed, so it may call Sessions() and a waiter sees
  // only sessions already set up; a failed start reaches neither step.
  if (on_start) on_start(*s);
  {
    std::lock_guard lock(mu_);
    sessions_.push_back(s);
  }
  return std::unique_ptr<agent::Session>(new ScriptedSession(s, abilities_to_give));
}

class SaysSteers : public agent::SteerRunner {
 public:
  bool Steers() override { return true; }
};

agent::RunnerAbilities ScriptedAgent::abilities() {
  // Static, so the pointer handed out stays valid after this returns.
  static SaysSteers says;
  agent::RunnerAbilities out;
  if (steers) out.steer_runner = &says;
  return out;
}

// An empty message lets starts succeed again.
void ScriptedAgent::FailStarts(std::string message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

std::vector<std::shared_ptr<FakeSession>> ScriptedAgent::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

// Polls every 2 ms and gives up with false after 30 seconds; the steady clock keeps wall-clock
// changes out of the limit.
bool ScriptedAgent::WaitSessions(size_t n) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (Sessions().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

Result<std::unique_ptr<agent::Session>> ProgramAgent::Start(const Context& ctx,
                                                            const agent::StartOptions& opts) {
  ProcessOptions p;
  p.argv = {opts.binary.empty() ? FakeAgentProgram() : opts.binary};
  p.env = opts.env;
  p.dir = opts.dir;
  p.pipe_stdin = true;
  p.pipe_stdout = true;
  auto g = agent::NewGroup(std::move(p));
  // Cancellation is stripped, so cancelling the caller's context does not reach the group through
  // it; on failure TRY returns before any session or reader thread exists.
  TRY(g->Start(WithoutCancel(ctx)));
  return std::unique_ptr<agent::Session>(new ProgramSession(std::move(g)));
}

std::string FakeAgentProgram() { return VARNEL_FAKEAGENT_PROGRAM; }

agent::Event Delta(std::string text) { return EventOf(agent::kKindTextDelta, std::move(text)); }

agent::Event EventOf(std::string_view kind, std::string text) {
  agent::Event e;
  e.kind = std::string(kind);
  e.text = std::move(text);
  e.at = std::chrono::system_clock::now();
  return e;
}

}  // namespace varnel::testing
