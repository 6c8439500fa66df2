// What the session core needs of the rest of the runner and of the other
// subsystems, as small interfaces held by Options. Each has a least
// behaviour when it is not set, so the core runs on its own; the real
// implementations plug in here without the core changing.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/runner/wire.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::runner {

class Runner;

// Runs one thread command taken off the thread's queue ("start", "send",
// "mode", ..., and queued steer requests), on that thread's worker. Unset:
// a start or message fails with a sentence saying this machine cannot run
// sessions yet; other commands do nothing.
using CommandFunc = std::function<void(Runner&, const Context&, const Frame&)>;

// Answers one request frame (not a steer) on a worker of its own; it must
// answer through Runner::respond exactly once. Unset: every request gets
// "This request is not one Varnel knows.".
using RequestFunc = std::function<void(Runner&, const Context&, const Frame&)>;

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
  // Stops one thread's agent; returns when it stopped.
  virtual void stop(const std::string& thread_id) { (void)thread_id; }
  // The number of event pumps still running.
  virtual int pumps() { return 0; }
  // The process id of each live thread's agent that can tell it, by
  // thread id; for the sessions' part of the vitals.
  virtual std::map<std::string, int> agentPIDs() { return {}; }
};

// The machine's terminals.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // Typed input, a new size or a close for the terminal `key`.
  virtual void input(const std::string& key, const TerminalInput& in) = 0;
  // Closes the process of every terminal for which `drop` (key, folder)
  // holds.
  virtual void closeWhere(const std::function<bool(const std::string& key, const std::string& folder)>& drop) = 0;
  virtual void closeAll() = 0;
};

// Reads the machine's vitals; the reading is the data of a "vitals" frame.
class VitalsReader {
 public:
  virtual ~VitalsReader() = default;
  virtual Result<RawJson> Read(const Context& ctx, const std::map<std::string, int>& pids) = 0;
};

// Phones and simulators of this computer.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual Result<RawJson> Do(const Context& ctx, const RawJson& op, bool local) = 0;
  virtual Status Stream(const Context& ctx, const RawJson& grant, bool local, net::WebSocket& ws) = 0;
};

// The remote screen of this computer.
class RemoteScreen {
 public:
  virtual ~RemoteScreen() = default;
  virtual bool On() = 0;
  virtual RawJson Status() = 0;
};

// Runs deployments.
class DeployExecutor {
 public:
  virtual ~DeployExecutor() = default;
  // Starts the job once per id in a worker of its own and returns at once.
  virtual void Start(const Context& ctx, const RawJson& job) = 0;
};

// The runner's state file, as far as the session core reads it.
class StateFile {
 public:
  virtual ~StateFile() = default;
  struct Worktree {
    std::string path;    // the worktree folder
    std::string source;  // the checkout it was made from
  };
  virtual std::vector<Worktree> worktrees() = 0;
  // Forgets the sessions whose folders fail `keep`.
  virtual void forget(const std::function<bool(const std::string& path)>& keep) = 0;
  // Ends agent processes an earlier run left behind.
  virtual void endLeftovers() = 0;
  // True when this process's instance (pid and start time) is known.
  virtual bool knowsInstance() = 0;
  // Sends SIGTERM to the process groups of the agents recorded for this
  // process's instance, runs `meanwhile` (the threads stop then), and
  // kills those left once it has waited for them.
  virtual void endOwnAgents(const std::function<void()>& meanwhile) { meanwhile(); }
};

}  // namespace varnel::runner
