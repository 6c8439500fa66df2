/*
 * Collects bytes from a descriptor in one buffer and hands each complete line to a callback,
 * keeping the unfinished tail for the next read. When an exit descriptor is given, poll decides
 * before each read whether to wait, read or stop.
 */
#include "internal/agent/claude/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace varnel::agent::claude {

namespace {
constexpr size_t kLineStart = 1 << 20;  // the buffer's first size
}

Status eachLine(int fd, int exit_fd, size_t max_line, const std::function<bool(std::string_view)>& line) {
  std::string buf;
  buf.reserve(kLineStart);
  bool exited = exit_fd < 0;
  const bool watch = exit_fd >= 0;
  char chunk[64 * 1024];
  for (;;) {
    if (watch) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {exited ? -1 : exit_fd, POLLIN, 0}};
      // poll ignores a negative descriptor, so once the exit is seen only the data is watched, and
      // the zero timeout turns an empty pipe into the end.
      int n = ::poll(fds, 2, exited ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failf("read: {}", std::strerror(errno));
      if (n == 0) break;  // the writer exited and nothing more is waiting
      if (fds[1].revents != 0) exited = true;
      if (fds[0].revents == 0) continue;
    }
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failf("read: {}", std::strerror(errno));
    if (got == 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > max_line) return Failf("a line of more than {} bytes", max_line);
      // The view points into buf, which is changed below, so the callback must copy what it keeps.
      if (!line(std::string_view(buf).substr(start, nl - start))) return OkStatus();
    }
    buf.erase(0, start);
    if (buf.size() > max_line) return Failf("a line of more than {} bytes", max_line);
  }
  if (!buf.empty()) (void)line(buf);  // the input ended: what the last line says is all there is
  return OkStatus();
}

}  // namespace varnel::agent::claude
