// Reading a child's output, or a file, line by line with a bound on the
// longest line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "internal/base/error.h"

namespace varnel::agent::claude {

// Calls `line` with each line (without its line break) until it returns
// false or the input ends; a last line without a break is given too. With
// an `exit_fd` (else -1) that becomes readable when the writer has exited,
// only what is already waiting is read from then on, so a descendant that
// kept the pipe open cannot hold the reading. A line longer than `max_line`
// bytes ends the reading with an error.
Status eachLine(int fd, int exit_fd, size_t max_line, const std::function<bool(std::string_view)>& line);

}  // namespace varnel::agent::claude
