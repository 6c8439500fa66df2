// Owned descriptors. A UniqueFd closes its descriptor when it goes, so a
// descriptor lives exactly as long as the work that owns it; Pipe makes both
// ends close-on-exec from the start, so no child another thread starts can
// inherit them.
#pragma once

#include <utility>

#include "internal/base/error.h"

namespace varnel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and gives close's own error (0, or the errno: a late write
  // failure on some file systems), for callers that must know.
  int Close();

 private:
  int fd_ = -1;
};

struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are close-on-exec (pipe2 with O_CLOEXEC where there is
// one; elsewhere pipe and fcntl under the lock that starting a child holds
// exclusively, so no fork falls between the two).
Result<PipeFds> Pipe();

namespace detail {
// Held exclusively across fork by the process module; Pipe holds it shared
// where it cannot make both ends close-on-exec in one call.
void lockForFork();
void unlockForFork();
}  // namespace detail

}  // namespace varnel
