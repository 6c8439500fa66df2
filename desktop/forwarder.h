// The port forwarder as the core uses it: local loopback ports whose
// connections travel through tunnels to the hub, each tunnel carrying the
// multiplexed streams of the forwarder in internal/forward. The core holds
// it behind PortForwarder so tests can give it one that notes its calls.
#pragma once

#include <memory>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/forward/forward.h"

namespace varnel::desktop {

// What a forward reaches: a port of the machine that runs a session (or a
// port share).
using Target = forward::Target;

// One forward as the window sees it.
using Forward = forward::Forward;

// Opens one tunnel to the hub for a target.
using TunnelDial = forward::Dial;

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

// The forwarder of the person's port views: each connection to a forward
// becomes a stream of a tunnel opened through `dial`, with no connection
// limit, no idle close and no wait after a refused tunnel. `clock` times
// the tunnel's first moments.
std::unique_ptr<PortForwarder> NewPortForwarder(TunnelDial dial, const Clock* clock);

}  // namespace varnel::desktop
