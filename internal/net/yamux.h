// A yamux (version 0) stream multiplexer: any number of ordered byte
// streams over one byte pipe, with per-stream flow control, half-closes,
// pings and a clean end. Interoperates with hashicorp/yamux and libp2p's
// yamux.
//
// A session runs two workers of its own: a reader that takes frames off the
// pipe and a writer that sends what waits in its queue, each batch in one
// write (over a websocket: one binary message). A stream write that finds
// nothing being sent sends the queue and its own frame itself, the frame
// from the caller's bytes, without the copy and the hand-over to the
// writer. A third worker sends the keep-alive pings.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net::yamux {

// The session has ended; Open and Accept fail with it.
extern const Error kErrSessionShutdown;  // "yamux: session shutdown"
// The stream was reset by the peer, by its close time-out or by the
// session's end.
extern const Error kErrStreamReset;  // "yamux: stream reset"
// The stream was closed on this side.
extern const Error kErrStreamClosed;  // "yamux: stream closed"
// A write waited longer than the write time-out for room in the queue.
extern const Error kErrWriteTimeout;  // "yamux: connection write timeout"
// A ping was not answered within the write time-out.
extern const Error kErrKeepAliveTimeout;  // "yamux: keepalive timeout"
// The cause of every error that ends a session because the peer broke the
// protocol (a GoAway with the protocol-error code went to the peer).
extern const Error kErrProtocol;  // "yamux: protocol error"

// The pipe a session runs over. Read and Write are each called from one
// worker at a time; Close may come from any thread and makes both fail.
class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at least one byte into `buf`, or fails; a clean end of the pipe
  // fails with net::kErrEOF.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data` in one piece.
  virtual Status Write(std::string_view data) = 0;
  // Writes the parts, in order, as one piece, as Write does their join. A
  // pipe that can send them without joining them first does; this one
  // joins them.
  virtual Status WriteParts(std::span<const std::string_view> parts);
  virtual void Close() = 0;
};

struct Config {
  // Streams the peer opened that wait for Accept; one beyond is reset.
  int accept_backlog = 256;
  bool keep_alive = true;
  Duration keep_alive_interval = seconds(30);
  // How long a write may wait for room in the send queue, and a ping for
  // its answer.
  Duration write_timeout = seconds(10);
  // The receive window of each stream; also the most it ever offers. Every
  // stream starts at the protocol's 256 KiB both ways; a larger one is
  // granted to the peer with the stream's open or its acknowledgement.
  uint32_t window = 256 << 10;
  // An opened stream unacknowledged for this long closes the session.
  Duration open_timeout = seconds(75);
  // A stream closed for writing whose peer does not close within this is
  // reset.
  Duration close_timeout = seconds(30);
  // Times the keep-alive and the stream time-outs; null: the real clock.
  const Clock* clock = nullptr;
};

class Session;

// One stream. Read from one thread at a time and write from one thread at
// a time; the closes may come from anywhere.
class Stream {
 public:
  struct State;
  explicit Stream(std::shared_ptr<State> s);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const;
  // Some bytes, at most buf.size(); net::kErrEOF once the peer closed its
  // side and everything before was read.
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // Writes all of data, waiting for the peer's window as it must. With a
  // context that cannot end it may send a frame itself, and then returns
  // once the pipe took it (or the session ended).
  Status Write(const Context& ctx, std::string_view data);
  // Sends the end of data; reads go on until the peer closes too (or the
  // close time-out resets the stream).
  Status CloseWrite();
  // Sends the end of data and stops reading: later reads fail with
  // kErrStreamClosed and what arrives is dropped.
  void Close();
  // Resets the stream at once, on both sides.
  void Reset();

 private:
  std::shared_ptr<State> s_;
};

class Session {
 public:
  struct State;
  enum class Role { kClient, kServer };

  // Starts a session over `t`. Fails (and closes `t`) when its workers
  // cannot start.
  static Result<std::shared_ptr<Session>> Start(std::unique_ptr<Transport> t, Role role, Config config = {});
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; fails at once when the session has ended or ctx has.
  Result<std::unique_ptr<Stream>> Open(const Context& ctx);
  // The next stream the peer opened; kErrSessionShutdown once the session
  // ended.
  Result<std::unique_ptr<Stream>> Accept(const Context& ctx);
  // Says goodbye to the peer, closes the pipe and ends every stream.
  void Close();
  // Ends when the session has ended, for whatever reason.
  Context Done() const;
  bool Closed() const;
  // Why the session ended: net::kErrEOF for the pipe's clean end,
  // kErrSessionShutdown after Close; OK while it runs.
  Status Err() const;

  explicit Session(std::shared_ptr<State> s);

 private:
  std::shared_ptr<State> s_;
};

}  // namespace varnel::net::yamux
