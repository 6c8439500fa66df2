// One live Claude Code child: its reader, its control channel, its
// steering state and what it offered. Made only by Runner::Start.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/claude/claude.h"
#include "internal/agent/group.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"

namespace varnel::agent::claude {

// One steered message whose reading is not confirmed yet.
struct steered {
  std::string id;
  int unsaid = 0;          // turn ends that did not say which messages were read
  bool taken = false;      // Claude Code said it started on it
  bool afterTool = false;  // sent while a tool ran: it waits for the tool
};

// A one-shot wake-up the reader polls beside the child's output: due once
// fired, its pipe then readable. Without a pipe (no descriptor could be
// had) it is due at once, so the reader never waits on it.
struct owedWake {
  std::atomic<bool> due{false};
  PipeFds pipe;
  void fire();
  bool take() { return due.exchange(false); }  // true once per firing
  int fd() const { return pipe.read.get(); }
};

struct steering {
  bool inTurn = false;
  bool compacting = false;
  std::vector<steered> unread;
  std::vector<std::string> queued;
  std::set<std::string> running;  // top-level tool uses without a result
  bool stopping = false;          // an interrupt was sent for a steer
  Duration steerWait{};
  // The one-shot timer armed at a turn end that left steers unread; it
  // wakes the reader's poll through its pipe.
  std::shared_ptr<owedWake> owed;
  std::unique_ptr<Timer> owedTimer;
};

// What Claude Code offered; touched only by the reader.
struct offered {
  bool answered = false;
  std::vector<Command> commands;
  std::vector<ModelOption> models;
  std::optional<Capabilities> init;
  bool sent = false;
};

class session final : public Session,
                      public Steerer,
                      public ToolSteerer,
                      public TurnSender,
                      public TaskStopper,
                      public Killer,
                      public PIDer {
 public:
  static Result<std::unique_ptr<session>> start(const Runner& r, const StartOptions& o);
  ~session() override;

  Status Close() override;
  std::shared_ptr<EventQueue> Events() override { return events_; }
  Status Interrupt(const Context& ctx) override;
  Status Reply(const Context& ctx, const std::string& request_id, const Answer& answer) override;
  Status Send(const Context& ctx, const std::string& text) override;
  Status SetMode(const Context& ctx, const Mode& mode) override;
  Status SetModel(const Context& ctx, const std::string& model, const std::string& effort) override;
  SessionAbilities abilities() override {
    return {.steerer = this,
            .tool_steerer = this,
            .turn_sender = this,
            .task_stopper = this,
            .killer = this,
            .pider = this};
  }

  Status Steer(const Context& ctx, const std::string& id, const std::string& text) override;
  Status SteerNow(const Context& ctx, const std::string& id) override;
  bool SteerWaits(const std::string& id) override;
  Status SendTurn(const Context& ctx, const std::string& id, const std::string& text) override;
  Status StopTask(const Context& ctx, const std::string& task_id) override;
  Status Kill() override;
  int PID() override;

  session(const Runner& r, std::unique_ptr<Group> group, std::string files);

 private:
  // Guards the timers' way back into the session: once `alive` is false no
  // timer callback reaches it.
  struct Liveness {
    Mutex mu;
    bool alive VARNEL_GUARDED_BY(mu) = true;
  };

  // The control channel.
  Status write(const std::string& line) VARNEL_EXCLUDES(mu_);
  Status writeLocked(const std::string& line) VARNEL_REQUIRES(mu_);
  Status control(std::string_view subtype, const boost::json::object* fields = nullptr) VARNEL_EXCLUDES(mu_);

  // The reader: the child's output, line by line, and the steers' wake-up.
  void read(int out_fd, int exit_fd);
  void ended();
  void handle(const std::string& line);
  void emit(Event e);

  // Capabilities and usage.
  std::vector<Event> offer(const boost::json::value& v, std::string_view line);
  std::optional<Event> capabilities();
  void askAfterTurn() VARNEL_EXCLUDES(sm_);
  void ask(std::string subtype);
  void learn(const std::vector<Command>& commands, const std::vector<std::string>& skills)
      VARNEL_EXCLUDES(nm_);
  bool knows(const std::string& name) VARNEL_EXCLUDES(nm_);
  bool turnOn() VARNEL_EXCLUDES(sm_);
  Content contentFor(const Context& ctx, const std::string& text);
  void asker();

  // Steering.
  std::vector<Event> follow(const boost::json::value& v, std::vector<Event> events) VARNEL_EXCLUDES(sm_);
  std::vector<Event> neverStarted() VARNEL_EXCLUDES(sm_);
  std::vector<Event> giveUp(const std::string& reason) VARNEL_REQUIRES(sm_);
  std::vector<Event> turnEnded(const std::optional<std::set<std::string>>& read, std::vector<Event> events)
      VARNEL_REQUIRES(sm_);
  std::vector<Event> taken(const std::string& id, std::vector<Event> events) VARNEL_REQUIRES(sm_);
  void followTools(const boost::json::value& line) VARNEL_REQUIRES(sm_);
  bool waitingLocked(const std::string& id) VARNEL_REQUIRES(sm_);
  void disarmLocked() VARNEL_REQUIRES(sm_);
  Event steeredEvent(const std::string& id, bool ok, std::string text = {});

  // Constant after construction.
  const Clock* clock_;
  std::unique_ptr<Group> group_;
  std::shared_ptr<EventQueue> events_;
  std::string files_;
  Duration usage_every_, ask_after_;

  Mutex mu_;  // every write to the child, the permission maps; taken before sm_
  std::atomic<bool> closed_{false};
  std::map<std::string, std::string> pending_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::string> tools_ VARNEL_GUARDED_BY(mu_);

  Mutex sm_;  // the steering state and the last usage ask
  steering st_ VARNEL_GUARDED_BY(sm_);
  std::optional<MonoTime> last_usage_ VARNEL_GUARDED_BY(sm_);

  Mutex nm_;
  std::set<std::string> names_ VARNEL_GUARDED_BY(nm_);

  Latch done_;
  Latch offer_ready_;
  offered offered_;                   // reader only
  std::unique_ptr<Timer> ask_timer_;  // reader only; an older one still fires
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();

  Queue<std::string> asks_{64};                 // requests sent from the asker's own task
  Mutex am_;                                    // taken after sm_ and the liveness lock, never before
  bool asking_ VARNEL_GUARDED_BY(am_) = false;  // an asker runs
  // The reader, and the asker while asks wait; always joined without a
  // bound.
  Workers workers_;
};

}  // namespace varnel::agent::claude
