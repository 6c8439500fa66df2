// Terminal keys: a session's terminals share its thread id on the hub link,
// told apart by a number after "#".
#pragma once

#include <string>
#include <string_view>

namespace varnel::link {

// The key of terminal number n of a thread: "<thread>#<n>" for 2 to 9, the
// thread id itself for any other n. A thread so has up to nine terminals.
std::string TerminalKey(std::string_view thread_id, int n);

// The thread id of a terminal key: the part before the first "#", or the
// whole key when it holds none.
std::string TerminalThread(std::string_view key);

}  // namespace varnel::link
