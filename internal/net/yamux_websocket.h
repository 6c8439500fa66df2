// A websocket as the byte pipe of a multiplexer: every write goes out as
// one binary message, and the reader joins the payloads of the binary
// messages in order, taking them in pieces, so no message is ever held
// whole and none is too large. A text message ends the pipe with close
// code 1003. The peer's close with 1000 or 1001 is the clean end
// (kErrEOF) for reads and writes alike; any other close fails them with an
// error ClosedWith reads.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/net/websocket.h"
#include "internal/net/yamux.h"

namespace varnel::net {

// A text message arrived where only binary ones may.
inline constexpr int kCloseUnsupported = 1003;

class WebSocketTransport : public yamux::Transport {
 public:
  // Reads and writes fail once ctx ends.
  WebSocketTransport(std::shared_ptr<WebSocket> ws, Context ctx);
  ~WebSocketTransport() override;

  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::string_view data) override;
  // One binary message of the parts, gathered.
  Status WriteParts(std::span<const std::string_view> parts) override;
  // Closes the websocket with 1000 and no reason (drops it when that cannot
  // be done within a moment).
  void Close() override;

  // The first error a read returned; none while reads succeed.
  std::optional<Error> ReadError() const VARNEL_EXCLUDES(mu_);
  // The reason of the peer's close when it closed with a code other than
  // 1000 and 1001; "" otherwise.
  std::string CloseReason() const VARNEL_EXCLUDES(mu_);

 private:
  const std::shared_ptr<WebSocket> ws_;
  const Context ctx_;
  mutable Mutex mu_;
  std::optional<Error> err_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::net
