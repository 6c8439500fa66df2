// Live tunnels: websockets this machine dials out to the hub when the hub
// asks, one per view (a port of a session, a browser tab, a device, the
// screen, or a port share), at most 16 at a time, living under the
// context of the runner's current run so they outlive a reconnection of
// the machine's socket. The kinds "port" and "share_port" carry the
// multiplexer's streams to local ports; the others go to their owners.
//
// Port shares: the using machine keeps one local forward per share the hub
// lists (Shares); the sharing machine serves the hub's "share_port"
// tunnels to its loopback port (Tunnels).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"
#include "internal/forward/forward.h"
#include "internal/link/request.h"
#include "internal/net/yamux.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::ports {

// The sub-record `live` of a `live` request.
struct Live {
  std::string ticket;
  std::string kind;
  std::string target;
};
VARNEL_RECORD(Live, FIELD(ticket), FIELD(kind), FIELD(target));

// The sub-record `screen` of a `screen` request.
using ScreenAsk = link::ScreenAsk;

struct PortShare {
  std::string id;
  int port = 0;
  int local_port = 0;
  std::string server;
};
VARNEL_RECORD(PortShare, FIELD(id), FIELD(port), FIELD(local_port), FIELD(server));
struct PortShareState {
  std::string id;
  int local_port = 0;
  std::string problem;
};
VARNEL_RECORD(PortShareState, FIELD(id), FIELD(local_port), FIELD(problem));
struct PortSharesState {
  std::vector<PortShareState> states;
};
VARNEL_RECORD(PortSharesState, FIELD(states));

// Serves one tunnel until it ends.
using ServeFn = std::function<Status(const Context& ctx, const std::shared_ptr<net::WebSocket>& ws)>;

struct TunnelOptions {
  std::string HubURL;
  std::string Token;  // never logged
  std::string Name;
  // Whether the person turned port forwarding and sharing off; unset: on.
  std::function<bool()> PortsOff;
  // The context of the runner's current run; none between runs.
  std::function<std::optional<Context>()> LiveCtx;
  // The live kinds this machine offers now, in order.
  std::function<std::vector<std::string>()> Kinds;
  // The folder a thread may use for `work_dir`, or none when it may not.
  std::function<std::optional<std::string>(const std::string& thread_id, const std::string& work_dir)>
      AllowedFor;
  // The folders of a running thread's repositories.
  std::function<std::vector<std::string>(const std::string& thread_id)> RepoDirs;
  // The listening servers of folders; unset: the lsof scan.
  std::function<link::Servers(const Context&, const std::vector<std::string>&)> ListServers;
  // The other kinds' servers: the options' live callback, the device
  // host's stream (unset: no device host), the remote screen.
  std::function<Status(const Context&, const std::string& thread_id, const std::string& kind,
                       const std::string& target, net::WebSocket&)>
      LiveView;
  std::function<Status(const Context&, const std::string& target, net::WebSocket&)> DeviceStream;
  std::function<bool()> ScreenOn;
  std::function<Status(const Context&, const std::string& thread_id, const RawJson& ask, net::WebSocket&)>
      ScreenServe;
  std::shared_ptr<Logger> Log;
  // Times the sharing watcher; null: the real clock.
  const Clock* clock = nullptr;
  net::yamux::Config Mux;
};

class Tunnels {
 public:
  explicit Tunnels(TunnelOptions o);
  // Waits for the tunnels' tasks, which end with the run's context.
  ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  link::Response LiveRequest(const std::string& thread_id, const link::Request& req);
  link::Response ScreenRequest(const std::string& thread_id, const link::Request& req);
  // Admits one tunnel, answers at once, and serves it in a task of its own.
  link::Response Tunnel(const std::string& thread_id, const std::string& ticket, const std::string& kind,
                        ServeFn serve) VARNEL_EXCLUDES(mu_);
  // The host a session's server listens on for the port, or the problem.
  std::pair<std::string, std::string> ServerOf(const std::string& thread_id, const std::string& work_dir,
                                               int port);
  int Lives() const VARNEL_EXCLUDES(mu_);

 private:
  link::Response portRequest(const std::string& thread_id, const link::Request& req, const Live& live);
  link::Response sharePortRequest(const std::string& thread_id, const link::Request& req, const Live& live);
  Status shareServe(const Context& ctx, const std::shared_ptr<net::WebSocket>& ws, int port);
  void showLive(const Context& ctx, const std::string& thread_id, const std::string& ticket,
                const std::string& kind, const ServeFn& serve);
  bool portsOff() const { return o_.PortsOff && o_.PortsOff(); }

  const TunnelOptions o_;
  mutable Mutex mu_;
  int lives_ VARNEL_GUARDED_BY(mu_) = 0;
  Workers tasks_;  // last: joined before the rest goes
};

// The port-share side of a using machine: one forward per share.
class Shares {
 public:
  // `dial` opens a share's tunnel; unset: DialShare with the hub and token.
  Shares(std::string hub_url, std::string token, const Clock* clock = nullptr, forward::Dial dial = nullptr);
  link::Response PortSharesRequest(const link::Request& req);
  void StopAll() { forwarder_->StopAll(); }

 private:
  std::unique_ptr<forward::Forwarder> forwarder_;
};

// The addresses to try for a port view, in order.
std::vector<std::string> PortAddrs(const std::string& host, int port);
// The hub's live tunnel address and a share's tunnel address.
std::string LiveURL(const std::string& hub_url);
std::string ShareURL(const std::string& hub_url, const std::string& share_id);
// Whether the hub runs on this computer on that port.
bool IsHubPort(const std::string& hub_url, int port);
// Dials a share's tunnel with the machine token, within ctx (the
// forwarder gives it 15 s).
Result<std::shared_ptr<net::WebSocket>> DialShare(const Context& ctx, const std::string& hub_url,
                                                  const std::string& token, const forward::Target& target);

}  // namespace varnel::ports
