// A websocket as a viewer's connection. Its messages are read by a task of
// its own, so a viewer that is ended stops reading without tearing the
// connection down, and its owner can still close it with the reason.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/queue.h"
#include "internal/devices/viewer.h"

namespace varnel::net {
class WebSocket;
struct ServerRequest;
}  // namespace varnel::net

namespace varnel::devices {

class wsConn final : public Conn {
 public:
  static constexpr size_t kAhead = 16;

  // Reads `ws` under ctx until ctx ends or reading fails.
  wsConn(net::WebSocket& ws, const Context& ctx);
  // Stops the reading task; its read's end drops the connection.
  ~wsConn() override;
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  Result<message> Read(const Context& ctx) override;
  Status Write(const Context& ctx, int type, std::string_view data) override;

 private:
  net::WebSocket& ws_;
  Queue<Result<message>> in_{kAhead};
  CancelFunc stop_;
  std::thread reader_;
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
