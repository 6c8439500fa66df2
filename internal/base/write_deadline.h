// A deadline for each write of a series, one write at a time, without a
// context or a timer per write: the writes share one context, and one timer
// runs while writes go on, ending that context when a write is still under
// way `limit` after it began. A stream that writes thousands of messages a
// second pays two clock reads and a small lock per message, not a timer.
//
// Once a write overran, the shared context stays ended: every later write
// fails, as a connection whose write timed out is done for.
#pragma once

#include <memory>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace varnel {

class WriteDeadline {
 public:
  WriteDeadline(const Context& parent, Duration limit, const Clock& clock = RealClock());
  ~WriteDeadline();
  WriteDeadline(const WriteDeadline&) = delete;
  WriteDeadline& operator=(const WriteDeadline&) = delete;

  // What the writes run under: it ends with the parent, or with
  // kErrDeadlineExceeded when a write overran.
  const Context& context() const { return ctx_; }
  // A write begins and ends; the caller lets one write go at a time.
  void Begin();
  void End();

  struct State;

 private:
  Context ctx_;
  std::shared_ptr<State> s_;
};

}  // namespace varnel
