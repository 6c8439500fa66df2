/*
 * Copies the rest of one descriptor to another, trying the kernel's copy first and falling back to
 * a read and write loop. The fallback starts only if the kernel moved nothing, so no byte is
 * skipped or sent twice.
 */
#include "internal/base/fd_copy.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace varnel {

namespace {

enum class Copied { kAll, kNothing, kFailed };

// The kernel's own copy; kNothing when it was refused before a byte moved
// (another file system, an old kernel), and the caller copies.
Copied kernelCopy(int in, int out) {
#ifdef __linux__
  bool moved = false;
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions, so each round
    // continues where the last one ended.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n == 0) return Copied::kAll;
    if (n > 0) {
      moved = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (!moved && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
      return Copied::kNothing;
    return Copied::kFailed;
  }
#else
  (void)in;
  (void)out;
  return Copied::kNothing;
#endif
}

}  // namespace

std::optional<CopyFailure> CopyRest(int in, int out) {
  switch (kernelCopy(in, out)) {
    case Copied::kAll:
      return std::nullopt;
    case Copied::kFailed:
      // errno still holds kernelCopy's error here; a library call placed before this could
      // overwrite it.
      return CopyFailure{.reading = false, .err = errno};
    case Copied::kNothing:
      break;
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return CopyFailure{.reading = true, .err = errno};
    }
    // A write may take only part of the buffer, so done marks where the next one starts.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return CopyFailure{.reading = false, .err = w < 0 ? errno : EIO};
      done += w;
    }
  }
}

}  // namespace varnel
