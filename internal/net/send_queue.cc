/*
 * One kernel query, chosen at compile time, fills a signed count, and every failure becomes
 * nullopt, which SendLooks::Shrank takes as no sign of reading.
 */
#include "internal/net/send_queue.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace varnel::net::detail {

std::optional<size_t> SendQueued(int fd) {
  if (fd < 0) return std::nullopt;
  int queued = 0;
#if defined(__linux__)
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
#elif defined(SO_NWRITE)
  socklen_t len = sizeof queued;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &len) != 0) return std::nullopt;
#else
  return std::nullopt;
#endif
  // Cast to size_t, a negative count would become a huge queue.
  if (queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}

}  // namespace varnel::net::detail
