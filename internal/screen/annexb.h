// Cutting an H.264 Annex B byte stream into access units.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace varnel::screen {

// Reads up to buf.size() bytes; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(std::span<char> buf)>;
// Takes one access unit; false stops the split.
using DeliverFn = std::function<bool(bool key, std::string&& unit)>;

// Reads a file descriptor, retrying interrupted reads.
ReadFn FdReader(int fd);

// Cuts the stream at its access unit delimiters (a stream written with
// "aud=1", whose key units carry their parameter sets) and delivers each
// unit, starting with its delimiter's start code; bytes before the first
// delimiter are dropped. A unit holding an IDR slice is a key unit. The end
// of the input is no error; a unit past 8 MiB fails with kErrTooLarge.
Status SplitAnnexB(const ReadFn& read, const DeliverFn& deliver);

}  // namespace varnel::screen
