// The seam between the runner and the agent adapters. Every adapter
// implements Runner and returns live Sessions; the runner talks to agents
// only through these, through the optional abilities below (each object
// says which it has in one abilities() answer), and through the Event stream.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/event.h"
#include "internal/agent/mode.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace varnel::agent {

// The contract's fixed errors, compared with Is().
extern const Error kErrNoTurn;          // "agent: no turn is under way"
extern const Error kErrTurnClosed;      // "agent: this turn cannot take a message"
extern const Error kErrSteerGone;       // "agent: the steered message is not waiting any more"
extern const Error kErrEnded;           // "agent: session has ended"
extern const Error kErrNoConversation;  // "agent: the session's conversation was not found"

// Room adapters give a session's event queue.
inline constexpr size_t kEventQueueSize = 256;

// Everything an adapter needs to start one session.
struct StartOptions {
  bool guest = false;                   // a guest session
  std::vector<std::string> guest_deny;  // paths a guest session must not reach
  std::string dir;                      // the session's working folder
  std::string session_id;               // the agent's own session id to continue or create
  bool resume = false;                  // continue the conversation named by session_id
  std::string resume_from;              // a conversation to resume from instead
  std::string resume_at;                // the point in the conversation to resume at
  std::string model;                    // "" for the agent's default
  std::string effort;                   // "" for the default
  Mode mode;
  std::string config_dir;  // the agent account's configuration folder
  std::string binary;      // "" for the adapter's default command
  // The whole environment of the agent process; nullopt means the core's own.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> add_dirs;  // further folders the agent may use
  std::string append_system_prompt;
  std::string mcp_config;
  AutoCompact auto_compact;
  std::string fallback_model;
  std::function<void(const std::string&)> progress;  // progress lines while starting
  std::vector<std::string> extra_args;               // checked with CheckLaunchArgs
  bool read_only = false;
  std::map<std::string, std::string> extra_env;  // applied with WithExtraEnv
};

// The reply to a permission request or a question.
struct Answer {
  bool allow = false;
  bool always = false;                         // allow this kind of action from now on
  std::string message;                         // given to the agent with the answer
  std::map<std::string, std::string> answers;  // question to chosen answer
};

using EventQueue = Queue<Event>;

class Steerer;
class ToolSteerer;
class TurnSender;
class TaskStopper;
class Killer;
class PIDer;
class SteerRunner;
class Mover;
class Relocator;
class Cutter;

// The optional abilities of a session: each is null when the session has
// none. The pointers are the session itself and live as long as it does.
struct SessionAbilities {
  Steerer* steerer = nullptr;
  ToolSteerer* tool_steerer = nullptr;
  TurnSender* turn_sender = nullptr;
  TaskStopper* task_stopper = nullptr;
  Killer* killer = nullptr;
  PIDer* pider = nullptr;
};

// The optional abilities of a runner, likewise.
struct RunnerAbilities {
  SteerRunner* steer_runner = nullptr;
  Mover* mover = nullptr;
  Relocator* relocator = nullptr;
  Cutter* cutter = nullptr;
};

class Session {
 public:
  virtual ~Session() = default;
  // Ends the session and its process group.
  virtual Status Close() = 0;
  // The event stream; it closes after the final "exited" event.
  virtual std::shared_ptr<EventQueue> Events() = 0;
  virtual Status Interrupt(const Context& ctx) = 0;
  virtual Status Reply(const Context& ctx, const std::string& request_id, const Answer& answer) = 0;
  // Starts a new turn.
  virtual Status Send(const Context& ctx, const std::string& text) = 0;
  virtual Status SetMode(const Context& ctx, const Mode& mode) = 0;
  virtual Status SetModel(const Context& ctx, const std::string& model, const std::string& effort) = 0;
  // Which optional abilities this session has; none by default.
  virtual SessionAbilities abilities() { return {}; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Builds and starts the agent process.
  virtual Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) = 0;
  // Which optional abilities this runner has; none by default.
  virtual RunnerAbilities abilities() { return {}; }
};

// Optional abilities of a session.

// Puts a message into the turn under way.
class Steerer {
 public:
  virtual ~Steerer() = default;
  virtual Status Steer(const Context& ctx, const std::string& message_id, const std::string& text) = 0;
};

class ToolSteerer {
 public:
  virtual ~ToolSteerer() = default;
  // Stops the running command so a waiting steered message is read at once.
  virtual Status SteerNow(const Context& ctx, const std::string& message_id) = 0;
  // Whether that message still waits.
  virtual bool SteerWaits(const std::string& message_id) = 0;
};

// Sends a message as the hub's numbered turn; used instead of Send whenever
// the turn id is not empty.
class TurnSender {
 public:
  virtual ~TurnSender() = default;
  virtual Status SendTurn(const Context& ctx, const std::string& turn_id, const std::string& text) = 0;
};

class TaskStopper {
 public:
  virtual ~TaskStopper() = default;
  // Stops one background task, within 10 s.
  virtual Status StopTask(const Context& ctx, const std::string& task_id) = 0;
};

// A hard restart kills the agent at once instead of stopping it.
class Killer {
 public:
  virtual ~Killer() = default;
  virtual Status Kill() = 0;
};

class PIDer {
 public:
  virtual ~PIDer() = default;
  virtual int PID() = 0;
};

// Optional abilities of a runner.

// Whether the agent kind takes steering.
class SteerRunner {
 public:
  virtual ~SteerRunner() = default;
  virtual bool Steers() = 0;
};

// Moves a conversation between two accounts of the same agent.
class Mover {
 public:
  virtual ~Mover() = default;
  virtual Status Move(const std::string& from_config_dir, const std::string& to_config_dir,
                      const std::string& session_id) = 0;
};

// Re-homes a conversation for a new working folder.
class Relocator {
 public:
  virtual ~Relocator() = default;
  virtual Status Relocate(const std::string& config_dir, const std::string& new_work_dir,
                          const std::string& session_id) = 0;
};

struct CutPoint {
  std::string resume_at;  // "" when the message was the first prompt
  bool found = false;     // false when no such message exists
};

// Cuts a conversation before the person's message with that id.
class Cutter {
 public:
  virtual ~Cutter() = default;
  virtual Result<CutPoint> CutBefore(const std::string& config_dir, const std::string& session_id,
                                     const std::string& message_id) = 0;
};

}  // namespace varnel::agent
