// Internal to net: what a client takes of what is written to it, as its
// socket's send queue shows it. A write waits until the kernel calls the
// socket writable, which Linux does only once the queue has drained to
// about two thirds of a send buffer that grows to 4 MiB: a reader that
// takes a little at a time (a media element, a stream read with
// back-pressure) keeps one write waiting for minutes while it reads all
// along. The send limit so looks at the queue while a write waits, and a
// queue that shrinks (bytes the peer acknowledged) is a reader taking.
#pragma once

#include <cstddef>
#include <optional>

#include "internal/base/clock.h"

namespace varnel::net::detail {

// The bytes written to the socket `fd` that its peer has not acknowledged
// yet (Linux's SIOCOUTQ, macOS's SO_NWRITE); nullopt where it cannot be
// told.
std::optional<size_t> SendQueued(int fd);

// The looks at one socket's send queue (SendQueued) while its writes
// wait: a few per limit, so a reader's taking is seen soon after it shows,
// and one from which nothing shows for the whole limit is let go at the
// limit. A watch that does not look (`on` false: no socket) ends a wait at
// its limit whatever the peer does.
class SendLooks {
 public:
  static constexpr int kPerLimit = 4;

  explicit SendLooks(bool on) : on_(on) {}
  // The time from a wait's start, or from a look, to the next look.
  Duration Step(Duration limit) const { return on_ ? limit / kPerLimit : limit; }
  // A write begins to wait: what the queue held before it, without the
  // write's bytes, tells nothing.
  void Begin() { seen_.reset(); }
  // Takes what a look found: true when the queue holds less than at the
  // wait's last look, which is the reader taking.
  bool Shrank(std::optional<size_t> queued) {
    if (!queued) return false;
    const bool shrank = seen_ && *queued < *seen_;
    seen_ = queued;
    return shrank;
  }

 private:
  const bool on_;
  std::optional<size_t> seen_;  // at the wait's last look
};

}  // namespace varnel::net::detail
