// Copying what is left of one open file into another.
#pragma once

#include <optional>

namespace varnel {

// Where a copy stopped: on a read of the source or a write of the target,
// with the system's error number.
struct CopyFailure {
  bool reading = false;
  int err = 0;
};

// Copies the rest of `in` to `out`, inside the kernel where the system can
// (a whole index or transcript in one call rather than through a buffer),
// else through a 64 KiB buffer. Nothing when every byte went.
std::optional<CopyFailure> CopyRest(int in, int out);

}  // namespace varnel
