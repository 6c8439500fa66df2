#include "internal/base/write_deadline.h"

#include <optional>

#include "internal/base/mutex.h"

namespace varnel {

struct WriteDeadline::State {
  State(const Clock& c, Duration l, CancelCauseFunc e) : clock(c), limit(l), end(std::move(e)) {}
  // Constant after construction.
  const Clock& clock;
  const Duration limit;
  const CancelCauseFunc end;
  // State below is protected by mu.
  Mutex mu;
  std::optional<MonoTime> since VARNEL_GUARDED_BY(mu);  // when the write under way began
  std::unique_ptr<Timer> timer VARNEL_GUARDED_BY(mu);   // set while armed
};

namespace {

using State = WriteDeadline::State;

void arm(const std::shared_ptr<State>& s, MonoTime due) VARNEL_REQUIRES(s->mu);

// The timer's turn: a write still under way past its limit ends the
// writes' context; one that began later is looked at again at its own
// limit; with none under way the timer rests until the next write.
void check(const std::weak_ptr<State>& weak) {
  std::shared_ptr<State> s = weak.lock();
  if (!s) return;
  {
    MutexLock lock(s->mu);
    s->timer.reset();
    if (!s->since) return;
    const MonoTime due = *s->since + s->limit;
    if (s->clock.Now() < due) {
      arm(s, due);
      return;
    }
  }
  s->end(kErrDeadlineExceeded);
}

void arm(const std::shared_ptr<State>& s, MonoTime due) {
  std::weak_ptr<State> weak = s;
  s->timer = s->clock.AtFunc(due, [weak] { check(weak); });
}

}  // namespace

WriteDeadline::WriteDeadline(const Context& parent, Duration limit, const Clock& clock)
    : ctx_(Context::Background()) {
  auto [ctx, end] = WithCancelCause(parent);
  ctx_ = ctx;
  s_ = std::make_shared<State>(clock, limit, std::move(end));
}

WriteDeadline::~WriteDeadline() {
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(s_->mu);
    timer = std::move(s_->timer);
  }
  if (timer) timer->Stop();
  s_->end(kErrCanceled);
}

void WriteDeadline::Begin() {
  MutexLock lock(s_->mu);
  const MonoTime now = s_->clock.Now();
  s_->since = now;
  if (!s_->timer) arm(s_, now + s_->limit);
}

void WriteDeadline::End() {
  MutexLock lock(s_->mu);
  s_->since.reset();
}

}  // namespace varnel
