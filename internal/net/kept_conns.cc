#include "internal/net/kept_conns.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace varnel::net::detail {

KeptState LookAtKept(int fd) {
  if (fd < 0) return KeptState::kClosed;
#if defined(POLLRDHUP)
  // The upstream's end shows even behind bytes still unread (a TLS peer's
  // close_notify comes before its end).
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return KeptState::kClosed;
  if (n == 0) return KeptState::kQuiet;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return KeptState::kClosed;
  return KeptState::kData;
#else
  char b;
  ssize_t n;
  do n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0) return KeptState::kData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return KeptState::kQuiet;
  return KeptState::kClosed;
#endif
}

}  // namespace varnel::net::detail
