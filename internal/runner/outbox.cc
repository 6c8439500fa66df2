/*
 * Queues frames under one mutex for a single writer loop that outlives no connection but whose
 * queue does. Producers append through push or mark and wake the loop, which picks frames from the
 * head under the lock, writes them with the lock released, then locks again to remove what went
 * out. Removal leaves a tombstone in place, so sequence numbers stay sorted and find can search by
 * halves. The two index queues hold sequence numbers rather than pointers, so they may go stale
 * without harm.
 */
#include "internal/runner/outbox.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace varnel::runner {

namespace {

constexpr std::string_view kTurnReceived = "turn_received";
constexpr std::string_view kCaughtUp = "caught_up";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Matches exact bytes, so a space after a colon would defeat it. Quotes inside a JSON string are
// escaped, so text that merely mentions a kind does not match.
bool Outbox::isDelta(const Frame& frame) {
  if (frame.type != "event") return false;
  std::string_view d = frame.data.text;
  return contains(d, R"("kind":"text_delta")") || contains(d, R"("kind":"thinking")") ||
         contains(d, R"("kind":"task_progress")") ||
         (contains(d, R"("kind":"compact")") && contains(d, R"("status":"running")"));
}

void Outbox::push(Frame frame) {
  bool delta = isDelta(frame);
  bool kept = frame.type == kTurnReceived || frame.type == kCaughtUp;
  auto shared = std::make_shared<const Frame>(std::move(frame));
  {
    std::lock_guard lock(mu_);
    // Trimming comes before the append, so the new frame is never its own victim. If nothing can
    // be dropped, the queue grows past limit_.
    if (live_ >= limit_) trim();
    uint64_t seq = next_seq_++;
    frames_.push_back(Entry{std::move(shared), seq, delta, kept});
    ++live_;
    if (delta) deltas_.push_back(seq);
    if (!kept) droppable_.push_back(seq);
  }
  ready_.Notify();
}

void Outbox::mark(Frame frame) {
  {
    std::lock_guard lock(mu_);
    // The head stays while it is being written; only one writer runs, and
    // it has ended before a new connection marks, so this is a safeguard.
    for (Entry& e : frames_) {
      if (e.frame && e.frame->type == kCaughtUp && !held(e.seq)) bury(e);
    }
    tidy();
  }
  // push locks mu_ itself and std::mutex is not recursive, so the block above must have ended.
  push(std::move(frame));
}

Outbox::Entry* Outbox::find(uint64_t seq) {
  auto it = std::lower_bound(frames_.begin(), frames_.end(), seq,
                             [](const Entry& e, uint64_t s) { return e.seq < s; });
  if (it == frames_.end() || it->seq != seq || !it->frame) return nullptr;
  return &*it;
}

// Takes a live entry only, since a second call would skew both counts. Nothing is erased, so
// callers may bury while iterating.
void Outbox::bury(Entry& e) {
  e.frame.reset();
  --live_;
  ++dead_;
}

// Drops the tombstones at the head, and all of them (rebuilding the
// indexes) once they outnumber the frames, so each costs O(1) over time.
void Outbox::tidy() {
  while (!frames_.empty() && !frames_.front().frame) {
    frames_.pop_front();
    --dead_;
  }
  // With an empty queue, next_seq_ exceeds every number handed out, so both indexes empty too.
  uint64_t first = frames_.empty() ? next_seq_ : frames_.front().seq;
  while (!deltas_.empty() && deltas_.front() < first) deltas_.pop_front();
  while (!droppable_.empty() && droppable_.front() < first) droppable_.pop_front();
  // With 50 live frames, the rebuild waits for the 115th tombstone.
  if (dead_ <= live_ + 64) return;
  std::erase_if(frames_, [](const Entry& e) { return !e.frame; });
  dead_ = 0;
  deltas_.clear();
  droppable_.clear();
  for (const Entry& e : frames_) {
    if (e.delta) deltas_.push_back(e.seq);
    if (!e.kept) droppable_.push_back(e.seq);
  }
}

void Outbox::trim() {
  // Every delta goes but the one being written.
  bool kept_head_delta = false;
  for (uint64_t seq : deltas_) {
    if (held(seq)) {
      kept_head_delta = find(seq) != nullptr;
      continue;
    }
    if (Entry* e = find(seq)) bury(*e);
  }
  deltas_.clear();
  if (kept_head_delta) deltas_.push_back(head_seq_);
  if (live_ >= limit_) {
    // Then the oldest frame that is not protected, one only.
    for (size_t i = 0; i < droppable_.size();) {
      uint64_t seq = droppable_[i];
      Entry* e = find(seq);
      // Deltas buried above are also listed here, so stale numbers are expected.
      if (e == nullptr) {
        droppable_.erase(droppable_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (held(seq)) {
        ++i;
        continue;
      }
      bury(*e);
      droppable_.erase(droppable_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  tidy();
}

Status Outbox::drain(const Context& ctx, const WriteFunc& write) {
  return drainUpTo(ctx, 1,
                   [&](const Context& c, std::span<const Frame* const> frames, size_t& written) -> Status {
                     written = 0;
                     TRY(write(c, *frames.front()));
                     written = 1;
                     return OkStatus();
                   });
}

Status Outbox::drainBatches(const Context& ctx, const BatchFunc& write) {
  return drainUpTo(ctx, kBatchFrames, write);
}

Status Outbox::drainUpTo(const Context& ctx, size_t max_frames, const BatchFunc& write) {
  // The batch holds shares, so a frame trimmed while it is written stays
  // whole until the write is over.
  std::vector<std::shared_ptr<const Frame>> held_frames;
  std::vector<const Frame*> batch;
  std::vector<uint64_t> seqs;
  for (;;) {
    held_frames.clear();
    batch.clear();
    seqs.clear();
    {
      std::lock_guard lock(mu_);
      size_t bytes = 0;
      for (const Entry& e : frames_) {
        if (!e.frame) continue;
        // Bytes are checked before adding: frames of 200 and 100 KiB go together, and a third
        // waits. The first frame goes whatever its size.
        if (batch.size() == max_frames || (!batch.empty() && bytes >= kBatchBytes)) break;
        bytes += e.frame->data.text.size();
        held_frames.push_back(e.frame);
        batch.push_back(e.frame.get());
        seqs.push_back(e.seq);
      }
      sending_ = !batch.empty();
      // Only the first frame of a batch is held; a push during the write may trim the others.
      if (sending_) head_seq_ = seqs.front();
    }
    if (!batch.empty()) {
      size_t written = 0;
      Status st = write(ctx, batch, written);
      std::lock_guard lock(mu_);
      sending_ = false;
      for (size_t i = 0; i < written && i < seqs.size(); ++i) {
        if (Entry* e = find(seqs[i])) bury(*e);
      }
      tidy();
      // Returned after the removal, so a partly written batch is not sent twice.
      if (!st) return st;
      continue;
    }
    // Reached only when nothing waits, so cancellation does not stop the loop while frames remain
    // and writes succeed.
    if (!ready_.Wait(ctx)) return ctx.Err();
  }
}

size_t Outbox::size() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<Frame> Outbox::frames() const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  out.reserve(live_);
  for (const Entry& e : frames_) {
    if (e.frame) out.push_back(*e.frame);
  }
  return out;
}

}  // namespace varnel::runner
