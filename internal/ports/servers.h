// The TCP listeners on this computer whose process works inside one of a
// session's folders, from two `lsof` calls: one for the listening sockets,
// one for the working folders of their processes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/link/request.h"

namespace varnel::ports {

// One listener as the first call reads it.
struct Listener {
  int pid = 0;
  std::string command;
  std::string host;
  int port = 0;
};

// The servers of the folders, sorted by port, at most 50; `supported` is
// false only when `lsof` cannot be found on the search path.
link::Servers ListServers(const Context& ctx, const std::vector<std::string>& folders,
                          const std::string& lsof = "lsof");

std::vector<Listener> parseListeners(std::string_view text);
std::map<int, std::string> parseCwds(std::string_view text);
// The listeners whose process works in one of `folders` (already
// resolved), a port taken from its first matching listener.
std::vector<link::Server> serversIn(const std::vector<Listener>& listeners,
                                    const std::map<int, std::string>& cwds,
                                    const std::vector<std::string>& folders);

}  // namespace varnel::ports
