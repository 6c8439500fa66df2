// Internal to net: connecting a socket to the first of a lookup's
// addresses that answers, as asio::async_connect does, but opening the
// socket for each try itself. Asio's own takes a socket it could not open
// (out of descriptors) for one its owner closed, and fails with "Operation
// canceled", so a dial out of descriptors would not say why.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/net/io.h"

namespace varnel::net::detail {

// Completes with the first connection's success, the last try's error, or
// operation_aborted once the socket is closed by its owner meanwhile.
template <typename Token>
auto AsyncConnectEach(asio::ip::tcp::socket& socket, const asio::ip::tcp::resolver::results_type& found,
                      Token&& token) {
  return asio::async_compose<Token, void(error_code)>(
      [&socket, found, at = found.begin(), last = error_code(asio::error::not_found), trying = false](
          auto& self, error_code ec = {}) mutable {
        if (trying) {
          if (!ec) return self.complete(ec);
          if (ec == asio::error::operation_aborted || !socket.is_open())
            return self.complete(asio::error::operation_aborted);
          last = ec;
          ++at;
        }
        for (; at != found.end(); ++at) {
          error_code ignored;
          socket.close(ignored);
          socket.open(at->endpoint().protocol(), last);
          if (last) continue;
          trying = true;
          return socket.async_connect(at->endpoint(), std::move(self));
        }
        self.complete(last);
      },
      token, socket);
}

}  // namespace varnel::net::detail
