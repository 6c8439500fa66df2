// Websockets as viewers' connections: a relayed viewer's, which its owner
// closes with the reason when the viewer was refused or ended, and the
// window's, which is dropped at the end whatever the outcome.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/devices/viewer.h"

namespace varnel::net {
class WebSocket;
struct ServerRequest;
}  // namespace varnel::net

namespace varnel::devices {

// A websocket as a relayed viewer's connection. Its messages are read on
// the viewer's reading task under the connection's context, not the
// viewer's: an ended viewer stops reading when the peer answers the close
// it is owed, so the connection is not torn down before that close.
class wsConn final : public Conn {
 public:
  // How long the peer has to answer the close of an ended viewer.
  static constexpr Duration kCloseWait = seconds(5);

  // `ctx` is the connection's: when it ends, reading drops the connection.
  wsConn(net::WebSocket& ws, const Context& ctx) : ws_(ws), ctx_(ctx) {}

  Result<message> Read(const Context& ctx) override;
  Status Write(const Context& ctx, int type, std::string_view data) override;
  void owed(int code, std::string_view reason) override;

 private:
  net::WebSocket& ws_;
  const Context ctx_;
};

// A websocket as a viewer's connection, read on the viewer's own reading
// task: a read whose context ends drops the connection, which suits the
// window's route, whose connection is dropped at the end anyway.
class droppingConn final : public Conn {
 public:
  explicit droppingConn(net::WebSocket& ws) : ws_(ws) {}
  Result<message> Read(const Context& ctx) override;
  Status Write(const Context& ctx, int type, std::string_view data) override;

 private:
  net::WebSocket& ws_;
};

// Whether an upgrade's Origin, when it has one, names the request's own
// Host; the window's routes refuse any other.
bool sameOrigin(const net::ServerRequest& req);

}  // namespace varnel::devices
