#include "internal/runner/outbox.h"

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
  {
    std::lock_guard lock(mu_);
    if (frames_.size() >= limit_) trim();
    frames_.push_back(Entry{std::make_shared<const Frame>(std::move(frame)), next_seq_++, delta, kept});
    if (delta) ++deltas_;
  }
  ready_.Notify();
}

void Outbox::mark(Frame frame) {
  {
    std::lock_guard lock(mu_);
    // The head stays while it is being written; only one writer runs, and
    // it has ended before a new connection marks, so this is a safeguard.
    auto it = frames_.begin();
    if (sending_ && it != frames_.end()) ++it;
    while (it != frames_.end()) {
      if (it->frame->type == kCaughtUp) {
        it = frames_.erase(it);
      } else {
        ++it;
      }
    }
  }
  push(std::move(frame));
}

void Outbox::erase(std::deque<Entry>::iterator it) {
  if (it->delta) --deltas_;
  frames_.erase(it);
}

void Outbox::trim() {
  bool head_held = sending_ && !frames_.empty();
  size_t held_deltas = head_held && frames_.front().delta ? 1 : 0;
  if (deltas_ > held_deltas) {
    // Compacts in place: the kept frames move up, keeping their order.
    auto out = frames_.begin();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (!it->delta || (it == frames_.begin() && head_held)) {
        if (out != it) *out = std::move(*it);
        ++out;
      }
    }
    frames_.erase(out, frames_.end());
    deltas_ = held_deltas;
  }
  if (frames_.size() < limit_) return;
  auto it = frames_.begin();
  if (head_held) ++it;
  for (; it != frames_.end(); ++it) {
    if (!it->kept) {
      erase(it);
      return;
    }
  }
}

Status Outbox::drain(const Context& ctx, const WriteFunc& write) {
  for (;;) {
    std::shared_ptr<const Frame> head;
    uint64_t seq = 0;
    {
      std::lock_guard lock(mu_);
      if (frames_.empty()) {
        sending_ = false;
      } else {
        head = frames_.front().frame;
        seq = frames_.front().seq;
        sending_ = true;
      }
    }
    if (head) {
      Status st = write(ctx, *head);
      std::lock_guard lock(mu_);
      sending_ = false;
      if (!st) return st;
      if (!frames_.empty() && frames_.front().seq == seq) erase(frames_.begin());
      continue;
    }
    if (!ready_.Wait(ctx)) return ctx.Err();
  }
}

size_t Outbox::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

std::vector<Frame> Outbox::frames() const {
  std::lock_guard lock(mu_);
  std::vector<Frame> out;
  out.reserve(frames_.size());
  for (const Entry& e : frames_) out.push_back(*e.frame);
  return out;
}

}  // namespace varnel::runner
