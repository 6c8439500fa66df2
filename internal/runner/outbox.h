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
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class Outbox {
 public:
  static constexpr size_t kLimit = 10000;
  // At most this many frames, and about this many bytes, go in one batch.
  static constexpr size_t kBatchFrames = 256;
  static constexpr size_t kBatchBytes = 256 << 10;

  // Writes one frame on the connection; the outbox never holds its lock
  // while this runs.
  using WriteFunc = std::function<Status(const Context&, const Frame&)>;
  // Writes frames on the connection in order, as one operation, and sets
  // `written` to how many went out in full (also when it fails).
  using BatchFunc = std::function<Status(const Context&, std::span<const Frame* const>, size_t& written)>;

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
  // The same, handing the writer every waiting frame from the head on (up
  // to a batch) in one call; those written are removed, the rest stay.
  Status drainBatches(const Context& ctx, const BatchFunc& write);

  // A streaming event that may be given up when the outbox is full. The test
  // searches the raw text the machine's own JSON writer made.
  static bool isDelta(const Frame& frame);

  size_t size() const;
  // The waiting frames, oldest first.
  std::vector<Frame> frames() const;

 private:
  // Frames given up or written in the middle of the queue stay as
  // tombstones (no frame) until they reach the head or a compaction, so
  // trimming never moves the queue.
  struct Entry {
    std::shared_ptr<const Frame> frame;  // null for a tombstone
    uint64_t seq;
    bool delta;
    bool kept;  // "turn_received" or "caught_up": never trimmed
  };

  Status drainUpTo(const Context& ctx, size_t max_frames, const BatchFunc& write);
  // All with mu_ held.
  void trim();
  Entry* find(uint64_t seq);
  bool held(uint64_t seq) const { return sending_ && seq == head_seq_; }
  void bury(Entry& e);
  void tidy();

  const size_t limit_;
  Signal ready_;
  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::deque<Entry> frames_;  // ordered by seq, tombstones included
  size_t live_ = 0;           // frames_ that are not tombstones
  size_t dead_ = 0;           // tombstones among frames_
  // Where to look when trimming, oldest first; an entry may have gone
  // since (looked up and skipped then).
  std::deque<uint64_t> deltas_;     // the deltas
  std::deque<uint64_t> droppable_;  // the frames that are not kept
  bool sending_ = false;            // the head frame is being written
  uint64_t head_seq_ = 0;           // that frame, while sending_
  uint64_t next_seq_ = 0;
};

}  // namespace varnel::runner
