// The file-safe names of a thread's folders, shared by the turn engine and
// the git work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::runner {

// The last element of a name with control characters, slashes and colons
// left out; "file" when nothing usable is left.
std::string safeFileName(std::string_view name);

// The thread's short folder id: the last 8 characters of the id's
// file-safe form without dashes.
std::string shortID(const std::string& thread_id);

// The folder a project session's thread works under: <project>/.sessions
// and the folder directly inside it that holds `recorded` (the thread's
// recorded folder) when that one is a folder; else <project>/.sessions/ and
// the short id.
std::string sessionFolder(const std::string& project, const std::string& thread_id,
                          const std::optional<std::string>& recorded);

}  // namespace varnel::runner
