// Internal to net: what the two pools of kept upstream connections share
// (the workers' in ReverseProxy::Impl, each loop's in Loop). A kept
// connection is let go at its idle time, and soon once its upstream has
// closed it, without waiting for a request to take it: a pool looked at
// only when a request takes from it would hold, after a burst, every
// connection it kept (each a socket, and on a worker three descriptors of
// its own loop) for as long as no request comes, the ones the upstream
// closed too.
#pragma once

#include <algorithm>

#include "internal/base/clock.h"

namespace varnel::net::detail {

// How often a pool looks at its kept connections while it has any: at most
// this long after an upstream closed one, it is let go.
constexpr Duration kKeptLookEvery = seconds(1);

// The time between looks for a pool whose connections idle for `idle_time`,
// so a short idle time (a test's) is kept to as well.
inline Duration KeptLookStep(Duration idle_time) {
  return std::max<Duration>(milliseconds(1), std::min<Duration>(kKeptLookEvery, idle_time / 4));
}

// What a look at a kept connection's socket found, without reading it.
enum class KeptState {
  kQuiet,   // nothing to read: it can serve a request
  kData,    // bytes the upstream sent unasked (for TLS, perhaps a session ticket)
  kClosed,  // the upstream's end, or an error of the socket
};
KeptState LookAtKept(int fd);

}  // namespace varnel::net::detail
