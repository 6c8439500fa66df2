// The local port forwarder: makes a port of another machine reachable on
// this computer's loopback address. A forward listens on 127.0.0.1; each
// connection made to it becomes one stream of a multiplexed tunnel that
// the forward dials on demand through its owner's dial function, and keeps
// for the connections that follow while it lives.
//
// Lock order: the forwarder's mu_ may be held while a forward's own lock
// is taken (for snapshots), never the reverse. Forwards are closed after
// the forwarder's lock is released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/net/yamux.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::forward {

// What a forward reaches. Two targets are the same when all three fields
// are equal.
struct Target {
  std::string ThreadID;  // empty for a share
  std::string ShareID;   // empty for a thread's port
  int Port = 0;
  friend bool operator==(const Target&, const Target&) = default;
};

// The snapshot of one forward, also its JSON form.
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
using Dial = std::function<Result<std::shared_ptr<net::WebSocket>>(const Context& ctx, const Target& target)>;

struct Limits {
  // Local connections one forward serves at once; 0 or less: no limit.
  int MaxConns = 0;
  // How long a tunnel stays after its last connection ended; 0 or less:
  // until it ends by itself.
  Duration IdleClose{0};
  // After a refused tunnel, how long new connections are turned away
  // without dialling; 0 or less: every connection may dial.
  Duration RefusedWait{0};
};

class Forwarder {
 public:
  struct Entry;
  // `clock` times the limits and the tunnel's first 300 ms; `tunnel` holds
  // the multiplexer's settings (tests shorten them). Null: the real clock.
  Forwarder(Dial dial, Limits limits = {}, const Clock* clock = nullptr,
            net::yamux::Config tunnel = net::yamux::Config{});
  // Stops every forward.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // A forward for the target, listening on the asked local port when it is
  // free and on one the system picks otherwise; an existing forward of the
  // same target is answered unchanged.
  Result<Forward> StartTarget(const Target& target, int local_port) VARNEL_EXCLUDES(mu_);
  Result<Forward> Start(const std::string& thread_id, int port) VARNEL_EXCLUDES(mu_);
  // Every forward, by local port.
  std::vector<Forward> List() const VARNEL_EXCLUDES(mu_);
  // Stops the forward on that local port; false when there is none.
  bool Stop(int local_port) VARNEL_EXCLUDES(mu_);
  // Stops every forward whose snapshot passes; answers how many.
  int StopWhere(const std::function<bool(const Forward&)>& test) VARNEL_EXCLUDES(mu_);
  void StopAll() VARNEL_EXCLUDES(mu_);

  struct Settings;

 private:
  std::shared_ptr<Settings> settings_;
  mutable Mutex mu_;
  std::map<int, std::shared_ptr<Entry>> entries_ VARNEL_GUARDED_BY(mu_);
};

// Whether nothing answers on the port on 127.0.0.1 nor ::1, and it can be
// listened on (a computer without IPv6 counts as free).
bool PortFree(int port);

}  // namespace varnel::forward
