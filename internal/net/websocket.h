// Websocket connections, client and server side, behind blocking calls.
//
// One reader and one writer may run at the same time on different threads,
// and Ping, Close and Abort may be called from any thread; writes are
// serialised inside. Each blocking call honours its Context: when it ends
// while the call waits on the network, the connection is dropped (a frame
// may be half sent or half read, so the connection cannot go on). Ping is
// the exception: a Ping whose Context ends while it waits for the pong only
// stops waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"

namespace varnel::net {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

struct CloseInfo {
  int code = 0;
  std::string reason;
};

// Close codes this system uses.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseTooBig = 1009;

struct DialOptions {
  Headers headers;                 // sent with the upgrade request
  Duration timeout = seconds(15);  // bounds connecting and the upgrade
  size_t read_limit = 16 << 20;
  // Times how long a message may take to arrive; null: the real clock.
  const Clock* clock = nullptr;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Drops the connection if it is still open. No call may still be running.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next text or binary message. Pings are answered and pongs noted
  // inside. After the peer closed, fails with an error that ClosedWith
  // reads. A message over the read limit fails the read and closes the
  // connection with 1009.
  Result<Message> Read(const Context& ctx);

  // What has arrived of the current message, at most buf.size() bytes (at
  // least one), whatever the message's size: for byte streams carried in
  // messages, which never hold a message whole. `text` tells the type of
  // the message the bytes belong to. Fails as Read does.
  Result<size_t> ReadSome(const Context& ctx, std::span<char> buf, bool& text);

  Status Write(const Context& ctx, const Message& m);
  Status WriteText(const Context& ctx, std::string_view text);
  Status WriteBinary(const Context& ctx, std::string_view data);
  // Writes the parts, in order, as one binary message, gathered from where
  // they lie rather than joined first.
  Status WriteBinary(const Context& ctx, std::span<const std::string_view> parts);
  // Writes each of `texts` as a text message, in order, in one operation
  // bounded by ctx. `sent` counts the messages written in full, also when
  // the write fails part of the way.
  Status WriteTexts(const Context& ctx, std::span<const std::string_view> texts, size_t& sent);

  // Sends a ping and waits for its pong until ctx ends. Pongs are seen by
  // Read, so a Read must be running on another thread.
  Status Ping(const Context& ctx);

  // Sends a close frame with `code` and `reason` and waits for the peer's
  // answer, then drops the connection. OK when the peer closed first.
  Status Close(const Context& ctx, int code, std::string_view reason);

  // Applies from the next Read on.
  void SetReadLimit(size_t limit);

  // The close code and reason the peer sent, once seen.
  std::optional<CloseInfo> PeerClose() const;

  // Drops the connection at once, unblocking Read, Write, Ping and Close.
  void Abort();

 private:
  Status writeMessages(const Context& ctx, bool text, std::span<const std::string_view> msgs, size_t& sent);

  std::shared_ptr<Impl> impl_;
};

// Dials a ws:// or wss:// URL: no subprotocol, no compression.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& ctx, const std::string& url,
                                                 const DialOptions& options = {});

// The HTTP status the server answered the upgrade with, when the dial
// failed because it answered with something other than 101.
std::optional<int> UpgradeStatus(const Error& err);

// The close code and reason the peer sent, when `err` is a read that failed
// because the peer closed the connection.
std::optional<CloseInfo> ClosedWith(const Error& err);

// An error that asks for the connection to be closed with `code` and
// `reason`, as a handler returns it to the one that owns the connection;
// ClosedWith reads it back.
Error CloseError(int code, std::string reason);

}  // namespace varnel::net
