// Folder-safe names and short session folder ids.
#pragma once

#include <string>
#include <string_view>

namespace varnel::git {

// A name fit for one folder level; never empty ("repository" when nothing
// is left).
std::string safeName(std::string_view name);
// The short folder id of a thread's session: its last 8 safe characters.
std::string shortID(std::string_view thread_id);

}  // namespace varnel::git
