// The port forwarder as the core uses it: local loopback ports whose
// connections travel through tunnels to the hub. The real forwarder runs a
// stream multiplexer over each tunnel; until it is here, the stand-in keeps
// the table, listens and dials, and tells the person it cannot carry the
// connection yet.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/net/websocket.h"

namespace varnel::desktop {

// What a forward reaches: a port of the machine that runs a session (or a
// port share).
struct Target {
  std::string ThreadID;
  std::string ShareID;
  int Port = 0;
  bool operator==(const Target&) const = default;
};

// One forward as the window sees it.
struct Forward {
  std::string thread_id;
  std::string share_id;
  int port = 0;
  int local_port = 0;
  std::string url;
  std::string problem;
};
VARNEL_RECORD(Forward, FIELD(thread_id), FIELD_OMIT(share_id), FIELD(port), FIELD(local_port), FIELD(url),
              FIELD(problem));

// Opens one tunnel to the hub for a target.
using TunnelDial = std::function<Result<std::unique_ptr<net::WebSocket>>(const Context&, const Target&)>;

class PortForwarder {
 public:
  virtual ~PortForwarder() = default;
  // The running forward to an equal target, or a new one on the wished
  // local port when it is free, else on any free port.
  virtual Result<Forward> StartTarget(const Target& t, int wished) = 0;
  // Ends the forward on that local port; false when there is none.
  virtual bool Stop(int local_port) = 0;
  // Ends every forward.
  virtual void StopAll() = 0;
  // Every forward, by local port from low to high.
  virtual std::vector<Forward> List() = 0;
};

// The stand-in: listens and keeps the table; each connection dials a
// tunnel and ends with the forward's problem set, since nothing here
// speaks the multiplexer the tunnel carries.
std::unique_ptr<PortForwarder> NewStandInForwarder(TunnelDial dial, std::shared_ptr<Logger> log);

}  // namespace varnel::desktop
