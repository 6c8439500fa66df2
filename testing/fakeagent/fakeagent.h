// Fake agents behind the agent contract.
//
// ScriptedAgent runs in the test process: the test sees every call a
// session got and pushes the events it wants the runner to read.
// ProgramAgent runs the fake agent program as a real child process in a
// process group of its own and reads its events from its output.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/contract.h"

namespace varnel::testing {

// What one scripted session got, and its event stream.
struct FakeSession {
  std::shared_ptr<agent::EventQueue> events =
      std::make_shared<agent::EventQueue>(agent::kEventQueueSize * 64);
  agent::StartOptions opts;

  mutable std::mutex mu;
  std::vector<std::string> sent;   // texts of Send and SendTurn, in order
  std::vector<std::string> turns;  // turn ids of SendTurn
  std::vector<std::string> modes;
  std::vector<std::string> models;
  std::vector<std::pair<std::string, agent::Answer>> replies;
  int interrupts = 0;
  int closes = 0;
  int kills = 0;
  bool refuse_send = false;
  // What SetMode and SetModel answer once recorded (unset: they switch).
  std::optional<Error> switch_error;
  std::vector<std::string> steers;  // "<id>:<text>" of each Steer
  // What Steer answers (unset: it takes the message) and whether a taken
  // message waits for the running command.
  std::optional<Error> steer_error;
  bool steer_waits = false;
  // The ids of each SteerNow, and what it answers (unset: done).
  std::vector<std::string> steer_nows;
  std::optional<Error> steer_now_error;
  // The ids of each StopTask, and what it answers (unset: stopped).
  std::vector<std::string> stopped_tasks;
  std::optional<Error> stop_task_error;
  // Close is counted but the stream goes on: an agent that outlives the
  // stop. Kill still ends it.
  bool ignores_close = false;

  // Called for each message after it is recorded, outside the lock.
  std::function<void(FakeSession&, const std::string& text)> on_send;

  void Push(agent::Event e);
  // Pushes "exited" and closes the stream (once).
  void End(bool ok, const std::string& text = "");
  std::vector<std::string> Sent() const;
  int Closes() const;

 private:
  bool ended_ = false;  // guarded by mu
};

struct ScriptedAbilities {
  bool killer = false;
  bool turn_sender = false;
  int pid = 0;           // > 0: the session says this pid
  bool steerer = false;  // the session offers Steer, SteerNow and SteerWaits
  bool task_stopper = false;
};

class ScriptedAgent : public agent::Runner {
 public:
  Result<std::unique_ptr<agent::Session>> Start(const Context& ctx, const agent::StartOptions& opts) override;

  // The next starts fail with this error while it is set.
  void FailStarts(std::string message);
  ScriptedAbilities abilities_to_give;
  // The agent kind says it steers.
  bool steers = false;
  agent::RunnerAbilities abilities() override;
  // Called on each new session before Start returns.
  std::function<void(FakeSession&)> on_start;

  std::vector<std::shared_ptr<FakeSession>> Sessions() const;
  // Waits (real time) until `n` sessions were started.
  bool WaitSessions(size_t n) const;

 private:
  mutable std::mutex mu_;
  std::string fail_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

// Runs the fake agent program. A message "deltas N" makes it answer with N
// text deltas, "tool N" with a tool result of N bytes, "exit C" makes it
// exit with status C; any other message is echoed back. It starts a
// sleeper in its process group, so an ended group shows.
class ProgramAgent : public agent::Runner {
 public:
  Result<std::unique_ptr<agent::Session>> Start(const Context& ctx, const agent::StartOptions& opts) override;
};

// The fake agent program's path.
std::string FakeAgentProgram();

// A text delta of the main agent.
agent::Event Delta(std::string text);
agent::Event EventOf(std::string_view kind, std::string text = "");

}  // namespace varnel::testing
