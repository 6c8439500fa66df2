// Internal to net: the server's side of a websocket upgrade.
#pragma once

#include <functional>
#include <memory>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/net/stream.h"
#include "internal/net/websocket.h"

namespace varnel::net::detail {

struct Accepted {
  std::unique_ptr<WebSocket> ws;
  // Drops the connection; safe to call from any thread, at any time, even
  // after the WebSocket is gone.
  std::function<void()> abort;
};

// Answers the upgrade request `req`, read from `s`, with 101.
Result<Accepted> AcceptWebSocket(const Context& ctx, AnyStream s,
                                 const boost::beast::http::request<boost::beast::http::string_body>& req,
                                 size_t read_limit, const Clock* clock = nullptr);

}  // namespace varnel::net::detail
