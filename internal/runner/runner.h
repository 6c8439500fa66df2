// The machine's runner: one object per start of the runner. It owns the hub
// connection, the thread queues and the outbox, and reports back only
// through the callbacks of its Options and the interfaces it holds.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/agent/contract.h"
#include "internal/logins/gate.h"
#include "internal/runner/backoff.h"
#include "internal/runner/neighbours.h"
#include "internal/runner/outbox.h"
#include "internal/runner/vitals_pace.h"
#include "internal/runner/wire.h"
#include "internal/runner/workers.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::runner {

// The two ends of Run that the desktop acts on; returned as they are,
// never wrapped.
extern const Error kErrNotPaired;
extern const Error kErrOtherAgent;
// Run gave up after GiveUpAfter without a welcome.
extern const Error kErrGaveUp;

struct Options {
  // The hub and this machine.
  std::string HubURL;
  std::string Token;  // sent as the bearer token; never logged
  std::string UserID;
  std::string Name;
  std::string OS;
  std::string Version;
  std::vector<std::string> Tags;
  // The folders agents may use, as configured.
  std::vector<std::string> Folders;
  std::vector<std::string> Roots;
  std::string CloneRoot;
  bool SpareWorktrees = false;
  std::string StatePath;
  std::string SkillsDir;
  std::string Home;
  EnvList Env;
  // How a person adds a folder, in sentences.
  std::string FolderHelp;

  Duration Coalesce{0};
  Duration MinBackoff{0};
  Duration MaxBackoff{0};
  // Run gives up after so long without a welcome; 0 means never.
  Duration GiveUpAfter{0};
  // Draws the back-off's jitter; unset: the system's random generator.
  JitterFunc Jitter;
  // The clock of back-offs, keep-alive, give-up and direct-frame deadlines;
  // unset: the real clock.
  const Clock* Now = nullptr;
  std::shared_ptr<Logger> Log;

  // Plan limits: off when ReadLimits is false or NoLimits is true.
  bool ReadLimits = false;
  bool NoLimits = false;
  Duration LimitsEvery{0};  // below zero: off
  std::string LimitsShare;

  // Callbacks to the desktop.
  std::function<void(const std::string& thread_id, const State&)> OnState;
  std::function<void(bool up)> OnConnection;
  std::function<void(const Notify&)> OnNotify;
  std::function<void(bool)> OnHubNotifies;
  std::function<void(bool)> OnOpenToOthers;
  std::function<void(const std::string& thread_id)> OnStop;
  std::function<void(const std::vector<std::string>&)> OnFolders;

  // The agent adapters by provider id.
  std::map<std::string, std::shared_ptr<agent::Runner>> Agents;
  // Whether the device's own agent logins may be read.
  std::shared_ptr<const logins::Gate> Logins;
  // Probes the agents for hello; unset: no agents.
  std::function<std::vector<Agent>(const Context&)> Probe;
  // Lists the agents' logins; unset: none.
  std::function<std::vector<Account>(const Context&)> Accounts;
  // The app's design-frame renderer engine ("riradur"), or "".
  std::function<std::string()> FrameRenderer;
  // Whether a Chrome-family browser is found; unset: none is.
  std::function<bool()> FindChrome;
  // Serves a live view of an extra kind.
  std::function<Status(const Context&, const std::string& thread_id, const std::string& kind,
                       const std::string& target, net::WebSocket&)>
      Live;
  std::vector<std::string> LiveKinds;
  // Extra MCP servers for a session (the browser's and the devices'
  // grants), asked for with the thread id and the session's person.
  std::function<McpGrants(const std::string& thread_id, const std::string& person)> ExtraMCP;
  // The folder of agents installed from the ACP registry.
  std::string Tools;
  std::function<bool()> PortsOff;
  std::shared_ptr<DeviceHost> Devices;
  std::shared_ptr<RemoteScreen> Screen;
  std::shared_ptr<VitalsReader> Vitals;
  std::shared_ptr<DeployExecutor> Deploy;

  // The rest of the runner.
  CommandFunc Commands;
  RequestFunc Requests;
  std::shared_ptr<Threads> Sessions;
  std::shared_ptr<Terminals> Terms;
  std::shared_ptr<StateFile> StateStore;
  // Reads plan limits until the context ends; unset: none are read.
  std::function<void(const Context&)> LimitsLoop;
  // Takes a "vitals_pace" frame.
  std::function<void(const Frame&)> VitalsPace;
};

class Runner {
 public:
  static constexpr size_t kQueueSize = 64;

  // Never fails.
  static std::unique_ptr<Runner> New(Options options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Keeps the machine connected until ctx ends, the pairing is over or the
  // give-up time passed; see hub_conn.cc.
  Status Run(const Context& ctx);
  // Closes the open hub socket with 4410 and the reason ("quit", "update").
  void Leaving(std::string_view reason);
  // Replaces the folders agents may use.
  void SetFolders(std::vector<std::string> folders);
  // Picks the frame renderer again and tells the hub.
  void RendererChanged();

  const Options& options() const { return o_; }
  const Clock& clock() const { return *o_.Now; }
  Logger& log() const { return *o_.Log; }
  Outbox& outbox() { return out_; }
  const std::string& process() const { return process_; }
  bool notLent() const { return not_lent_.load(); }

  // Frame dispatch (dispatch.cc), called by the connection's reader.
  void handle(const Context& ctx, const Frame& frame);
  // False when the frame repeats the thread's last turn.
  bool ackTurn(const Frame& frame);
  std::vector<std::string> running();
  bool beginCommand(const std::string& thread_id);
  void commandBusy(const std::string& thread_id, int change);
  bool idle();  // no command under way
  // No command, event pump or request worker is left.
  bool settled();

  // Reports, through the outbox.
  template <typename T>
  void emit(std::string type, std::string thread_id, const T& value) {
    Result<Frame> f = Encode(type, "", thread_id, "", value);
    if (!f) {
      log().Error("runner: encode", {{"err", f.error()}});
      return;
    }
    out_.push(std::move(*f));
  }
  void setState(const std::string& thread_id, State state);
  void stateAgain(const std::string& thread_id);
  void respond(const std::string& id, const std::string& thread_id, const Response& response);
  template <typename T>
  void respondWith(const std::string& id, const std::string& thread_id, const T& value) {
    Response r;
    Result<std::string> data = TryEncodeJson(value);
    if (data) {
      r.data.text = std::move(*data);
    } else {
      log().Error("runner: encode", {{"err", data.error()}});
      r.error = "The answer could not be sent.";
    }
    respond(id, thread_id, r);
  }
  // Marks the thread's states quiet until its next "idle" or "failed".
  void setQuiet(const std::string& thread_id);
  // Records, or with none forgets, the cancel action of a start still in
  // preparation.
  void setStarting(const std::string& thread_id, std::function<void()> cancel);
  void stopStarting(const std::string& thread_id);

  // The folder rule: the real path of `folder` when it may be used.
  std::optional<std::string> allowed(const std::string& folder);
  static bool within(const std::string& path, const std::vector<std::string>& folders);

  // Writes a direct frame ("vitals", "terminal_output") on the open
  // connection within 10 s; dropped when there is none.
  template <typename T>
  void sendNow(std::string type, std::string thread_id, const T& value) {
    Result<Frame> f = Encode(type, "", thread_id, "", value);
    if (f) sendFrameNow(*f);
  }
  void sendFrameNow(const Frame& frame);

  // Stops everything the runner runs; called when Run ends.
  void shutdown();
  void stopAll();

 private:
  explicit Runner(Options options);

  struct ThreadQueue {
    explicit ThreadQueue(size_t n) : frames(n) {}
    Queue<Frame> frames;
  };

  ThreadQueue& queue(const std::string& thread_id);
  void serveQueue(std::string thread_id, ThreadQueue* q);
  void command(const Context& ctx, const Frame& frame);
  void queueSteer(const Context& ctx, const Frame& frame);
  void safeRequest(const Context& ctx, const Frame& frame);
  void crashed(const Frame& frame, std::string_view what);
  void deploy(const Context& ctx, const Frame& frame);

  // Hub connection (hub_conn.cc).
  struct SessionEnd {
    bool welcomed = false;
    Error err;
  };
  SessionEnd session(const Context& ctx);
  std::vector<std::string> capabilities(const std::vector<Agent>& agents);
  // The live-view kinds hello offers.
  std::vector<std::string> liveKinds() const;
  void takeWelcome(const Context& conn_ctx, const Welcome& w);
  void keepAlive(const Context& ctx, net::WebSocket& ws);
  void vitalsLoop(const Context& ctx);
  void connection(bool up);
  void settle();
  std::string renderer();

  // Folders (runner.cc).
  std::vector<std::string> resolve(const std::vector<std::string>& list);
  std::function<bool(const std::string&)> keep(const std::vector<std::string>& resolved,
                                               const std::vector<std::string>& configured);
  void stopOutside();

  Options o_;  // completed by New; Folders is guarded by mu_
  const std::string process_;
  Outbox out_;
  std::atomic<bool> not_lent_{false};
  // Lives as long as the object: the thread queues' workers run under it.
  ScopedContext life_;
  WorkerGroup workers_;  // requests, one-off accounts listings

  // State below is protected by mu_, the main lock. Lock order: state_mu_
  // before the outbox's lock; mu_ is never held while emitting, calling a
  // callback or a cancel action.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ThreadQueue>> queues_;
  std::map<std::string, int> busy_;
  std::map<std::string, std::string> last_turn_;
  std::map<std::string, std::function<void()>> starting_;
  std::vector<std::string> folders_;  // resolved allowed folders
  std::vector<std::string> account_folders_;
  std::vector<std::string> codex_folders_;
  std::vector<ProviderRuntime> runtimes_;
  bool stopped_ = false;
  bool reported_up_ = false;
  std::optional<ScopedContext> live_;

  // Protected by state_mu_, the state lock.
  std::mutex state_mu_;
  std::map<std::string, State> last_state_;

  std::mutex quiet_mu_;
  std::set<std::string> quiet_;  // guarded by quiet_mu_

  // Protected by conn_mu_: the open hub socket, between welcome and end.
  std::mutex conn_mu_;
  std::shared_ptr<net::WebSocket> conn_;

  // The vitals pace window; it outlives connections.
  VitalsWindow vitals_;

  // The thread queues' workers; joined last, after life_ ended.
  std::vector<std::jthread> queue_workers_;  // guarded by mu_
};

// The device's name for people: the host name without a trailing ".local",
// or "My computer".
std::string Hostname();
// The same rule over a given host name.
std::string hostnameFrom(std::string name);
// The first line of the trimmed text, or "no reason given" when it is empty.
std::string firstLine(std::string_view text);
// The sentence for a terminal that failed to start.
std::string terminalError(const Error& err);

}  // namespace varnel::runner
