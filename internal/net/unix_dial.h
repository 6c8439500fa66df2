// Internal to net: a client connection to a unix stream socket, for local
// services (a container engine) that speak HTTP over a socket file.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/stream.h"

namespace varnel::net::detail {

// Connects to the socket at `path`. The stream behaves as a plain one; it
// has no remote address.
Result<AnyStream> ConnectUnix(const Context& ctx, const std::string& path);

}  // namespace varnel::net::detail
