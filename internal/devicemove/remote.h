// Which git remotes a handoff fetches from or clones: only a server's
// address (https, git, ssh, or git's short "host:path" form), never a local
// path, http, a file address or anything git would read as an option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::devicemove {

// The address cleaned (a password dropped, for https and git any user
// too; a URL's scheme and host in lower case), or nothing when it is not
// acceptable.
std::optional<std::string> SafeRemote(std::string_view address);

}  // namespace varnel::devicemove
