#include "internal/net/unix_dial.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace varnel::net::detail {

Result<AnyStream> ConnectUnix(const Context& ctx, const std::string& path) {
  if (ctx.Done()) return Failf("dial unix {}: {}", path, "cancelled");
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Failf("dial unix {}: path too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial unix {}: {}", path, std::strerror(errno));
  // A unix connect does not wait on a network: it succeeds or fails at once.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("dial unix {}: {}", path, std::strerror(err));
  }
  // The stream type is built on a TCP socket object; asio reads and writes
  // any stream descriptor through it, and the TCP-only calls (no-delay,
  // remote address) fail harmlessly.
  // The connection runs on a loop of its own, as a TCP one does.
  auto d = Driver::New();
  if (!d) {
    ::close(fd);
    return Failf("dial unix {}: {}", path, d.error().message());
  }
  std::optional<asio::ip::tcp::socket> s;
  error_code ec = Acquire([&] { s.emplace((*d)->executor()); });
  if (!ec) s->assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Failf("dial unix {}: {}", path, ec.message());
  }
  return PlainStream(std::move(*d), std::move(*s));
}

}  // namespace varnel::net::detail
