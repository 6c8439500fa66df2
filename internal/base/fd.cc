/*
 * Closes owned descriptors and creates pipes that a child process does not inherit. Without pipe2,
 * Pipe and the fork lock functions share one mutex, so the flags are set before a fork can start.
 */
#include "internal/base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

namespace varnel {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // EINTR leaves the descriptor closed on Linux and macOS: never retried.
  if (old >= 0) ::close(old);
}

int UniqueFd::Close() {
  // Ownership ends before close runs, so the destructor will not close the same number again, even
  // after an error.
  const int old = release();
  if (old < 0) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

namespace {
std::shared_mutex& forkMutex() {
  static auto* mu = new std::shared_mutex();  // never destroyed: used until exit
  return *mu;
}
}  // namespace

void detail::lockForFork() { forkMutex().lock(); }
void detail::unlockForFork() { forkMutex().unlock(); }

Result<PipeFds> Pipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
#else
  {
    // Shared mode lets threads make pipes side by side, while lockForFork waits for them all.
    std::shared_lock held(forkMutex());
    if (::pipe(fds) != 0) return Failf("pipe: {}", std::strerror(errno));
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
#ifdef F_SETNOSIGPIPE
  ::fcntl(fds[1], F_SETNOSIGPIPE, 1);
#endif
#endif
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace varnel
