// The outbox: every frame the machine reports about threads and requests
// waits here until a connection's writer has written it, so frames survive
// a lost connection and reach the hub in the order they were queued once it
// is back. It is bounded: when full it gives up streaming deltas first, then
// the oldest frames, but never the frame being written, a turn
// acknowledgement or the caught-up mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/runner/wire.h"

namespace varnel::runner {

class Outbox {
 public:
  static constexpr size_t kLimit = 10000;

  // Writes one frame on the connection; the outbox never holds its lock
  // while this runs.
  using WriteFunc = std::function<Status(const Context&, const Frame&)>;

  explicit Outbox(size_t limit = kLimit) : limit_(limit) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends a frame (trimming first when full) and wakes the writer without
  // waiting for it.
  void push(Frame frame);
  // Removes every waiting "caught_up" frame, then pushes `frame` at the end.
  void mark(Frame frame);
  // The writer of one connection: writes the head frame, and removes it only
  // once written. Returns the context's error when it ends, or the write's
  // error, leaving the unwritten frame at the head for the next connection.
  Status drain(const Context& ctx, const WriteFunc& write);

  // A streaming event that may be given up when the outbox is full. The test
  // searches the raw text the machine's own JSON writer made.
  static bool isDelta(const Frame& frame);

  size_t size() const;
  // The waiting frames, oldest first.
  std::vector<Frame> frames() const;

 private:
  struct Entry {
    std::shared_ptr<const Frame> frame;
    uint64_t seq;
    bool delta;
    bool kept;  // "turn_received" or "caught_up": never trimmed
  };

  void trim();  // with mu_ held
  void erase(std::deque<Entry>::iterator it);  // with mu_ held

  const size_t limit_;
  Signal ready_;
  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::deque<Entry> frames_;
  bool sending_ = false;  // the head frame is being written
  uint64_t next_seq_ = 0;
  size_t deltas_ = 0;  // deltas among frames_
};

}  // namespace varnel::runner
