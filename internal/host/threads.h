// The live threads as the runner's dispatch meets them: the command and
// request seams and the turn engine's sessions (Threads).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/host/host.h"
#include "internal/host/wire.h"

namespace varnel::runner {

// Runs one thread command taken off the thread's queue ("start", "send",
// "mode", ..., and queued steer requests), on that thread's worker. Unset:
// a start or message fails with a sentence saying this machine cannot run
// sessions yet; other commands do nothing.
using CommandFunc = std::function<void(Host&, const Context&, const Frame&)>;

// Answers one request frame (not a steer) on a worker of its own; it must
// answer through Host::respond exactly once. Unset: every request gets
// "This request is not one Varnel knows.".
using RequestFunc = std::function<void(Host&, const Context&, const Frame&)>;

// MCP server entries handed to one session, by server name, with the
// action that gives them back; without grants the release does nothing.
struct McpGrants {
  std::map<std::string, RawJson> servers;
  std::function<void()> release;
};

// The live agent sessions of the runner's threads.
class Threads {
 public:
  virtual ~Threads() = default;
  // Thread ids whose agent is alive.
  virtual std::vector<std::string> alive() = 0;
  virtual bool isAlive(const std::string& thread_id) = 0;
  // Stops every thread's agent, in parallel; returns when all stopped.
  virtual void stopAll() = 0;
  // The work folder of every live thread, by thread id.
  virtual std::map<std::string, std::string> workDirs() { return {}; }
  // True while the thread's live agent works on a turn.
  virtual bool isBusy(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
  // Stops one thread's agent; returns when it stopped.
  virtual void stop(const std::string& thread_id) { (void)thread_id; }
  // Stops one thread's agent and waits at most `wait` for its worker to end
  // (zero: not at all); true when the worker ended, or none ran. A handoff
  // goes on either way, and what it does next depends on the answer.
  virtual bool stopWithin(const std::string& thread_id, Duration wait) {
    (void)wait;
    stop(thread_id);
    return true;
  }
  // The number of event pumps still running.
  virtual int pumps() { return 0; }
  // The process id of each live thread's agent that can tell it, by
  // thread id; for the sessions' part of the vitals.
  virtual std::map<std::string, int> agentPIDs() { return {}; }
  // True when the thread was marked read-only in this run.
  virtual bool readOnly(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
  // The folder of each repository of the running thread, by name.
  virtual std::map<std::string, std::string> repoDirs(const std::string& thread_id) {
    (void)thread_id;
    return {};
  }
  // The snapshot tree of the running thread's repository `repo` ("" for its
  // own folder) when its current turn began; nullopt when none is known.
  virtual std::optional<std::string> turnBase(const std::string& thread_id, const std::string& repo) {
    (void)thread_id, (void)repo;
    return std::nullopt;
  }
  // "steer_now": asks the running agent to stop its command so the steered
  // message `id` is read at once.
  virtual Response steerNow(const Context& ctx, const std::string& thread_id, const std::string& id) {
    (void)ctx, (void)thread_id, (void)id;
    return Response{.error =
                        "The agent has read this message already, or is not running a command any more."};
  }
  // "stop_task": asks the running agent to stop one background task.
  virtual Response stopTask(const Context& ctx, const std::string& thread_id, const std::string& task_id) {
    (void)ctx, (void)thread_id, (void)task_id;
    return Response{.error = "The agent is not running, so nothing of it runs in the background."};
  }
  // "secret": a value for the thread's context and its secrets folder.
  virtual Response putSecret(const Frame& frame) {
    (void)frame;
    return Response{.error = "This machine cannot keep secrets for a session yet."};
  }
};

}  // namespace varnel::runner
