// A bare Beast HTTP proxy, the reference of proxy-bench beside the window's
// proxy: one event loop per thread, each accepting on its own listening
// socket of the same port (SO_REUSEPORT), a coroutine per client
// connection, upstream connections kept per loop and reused, requests and
// answers read whole and passed on, and none of the window's own work. It
// prints "origin <url>" once it listens and runs until its standard input
// closes.
//
//   bare_proxy <upstream host:port> [threads]
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The kept upstream connections of one loop.
struct Upstream {
  tcp::endpoint at;
  std::vector<std::unique_ptr<tcp::socket>> idle;
};

asio::awaitable<void> serve(tcp::socket client, Upstream& up) {
  client.set_option(tcp::no_delay(true));
  beast::flat_buffer in, back;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(client, in, req, kTuple);
    if (ec) co_return;
    const bool keep = req.keep_alive();
    req.keep_alive(true);
    std::unique_ptr<tcp::socket> u;
    if (!up.idle.empty()) {
      u = std::move(up.idle.back());
      up.idle.pop_back();
    } else {
      u = std::make_unique<tcp::socket>(client.get_executor());
      std::tie(ec) = co_await u->async_connect(up.at, kTuple);
      if (ec) co_return;
      u->set_option(tcp::no_delay(true));
    }
    std::tie(ec, n) = co_await http::async_write(*u, req, kTuple);
    http::response<http::string_body> res;
    if (!ec) std::tie(ec, n) = co_await http::async_read(*u, back, res, kTuple);
    if (ec) co_return;
    if (res.keep_alive()) up.idle.push_back(std::move(u));
    res.keep_alive(keep);
    std::tie(ec, n) = co_await http::async_write(client, res, kTuple);
    if (ec || !keep) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& ln, Upstream& up) {
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(ln.get_executor(), serve(std::move(s), up), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_proxy <upstream host:port> [threads]\n");
    return 2;
  }
  std::string target = argv[1];
  if (target.starts_with("http://")) target = target.substr(7);
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const tcp::endpoint up_at(asio::ip::make_address(target.substr(0, target.rfind(':'))),
                            static_cast<uint16_t>(std::atoi(target.substr(target.rfind(':') + 1).c_str())));

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::vector<std::unique_ptr<Upstream>> ups;
  uint16_t port = 0;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    auto ln = std::make_unique<tcp::acceptor>(*loops.back());
    const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    ln->open(at.protocol());
    const int one = 1;
    ::setsockopt(ln->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ln->set_option(asio::socket_base::reuse_address(true));
    ln->bind(at);
    ln->listen(asio::socket_base::max_listen_connections);
    port = ln->local_endpoint().port();
    listeners.push_back(std::move(ln));
    ups.push_back(std::make_unique<Upstream>(Upstream{.at = up_at, .idle = {}}));
    asio::co_spawn(*loops.back(), accept(*listeners.back(), *ups.back()), asio::detached);
  }
  std::printf("origin http://127.0.0.1:%u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> running;
  for (auto& l : loops) running.emplace_back([&l] { l->run(); });
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  for (auto& l : loops) l->stop();
  for (auto& t : running) t.join();
  return 0;
}
