#include "desktop/internal/awake/keeper.h"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace varnel::desktop::awake {

namespace {
constexpr const char* kWarnNoHold = "desktop: the computer could not be kept awake";
}  // namespace

struct Keeper::State {
  // Constant after construction.
  StartFunc start;
  Duration grace;
  std::shared_ptr<Logger> log;
  const Clock* clock;

  // State below is protected by mu. The stop function is called with mu
  // held, so a new hold cannot start while the old one is being ended.
  std::mutex mu;
  StopFunc stop;                 // the hold in force; empty when none
  std::unique_ptr<Timer> timer;  // the scheduled release; null when none
  bool closed = false;           // final: no hold is taken again
  uint64_t gen = 0;              // a scheduled release runs only at its own value

  void release() {
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    if (stop) {
      StopFunc s = std::move(stop);
      stop = nullptr;
      s();
    }
  }
};

Keeper::Keeper(StartFunc start, Duration grace, std::shared_ptr<Logger> log, const Clock& clock)
    : s_(std::make_shared<State>()) {
  s_->start = std::move(start);
  s_->grace = grace;
  s_->log = log ? std::move(log) : Logger::Default();
  s_->clock = &clock;
}

Keeper::~Keeper() { Close(); }

void Keeper::Set(bool on) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  if (on) {
    ++s.gen;
    if (s.timer) {
      s.timer->Stop();
      s.timer.reset();
    }
    if (s.stop) return;
    Result<StopFunc> started = s.start ? s.start() : Failf("no way to keep the computer awake");
    if (!started) {
      s.log->Warn(kWarnNoHold, {{"err", started.error()}});
      return;
    }
    s.stop = std::move(*started);
    if (!s.stop) s.stop = [] {};
    return;
  }
  if (!s.stop || s.timer) return;
  uint64_t gen = ++s.gen;
  // The release holds the state weakly: a keeper that is gone has already
  // released everything.
  std::weak_ptr<State> weak = s_;
  s.timer = s.clock->AfterFunc(s.grace, [weak, gen] {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    std::lock_guard l(st->mu);
    if (st->gen != gen) return;  // a later call overtook this release
    st->release();
  });
}

void Keeper::Off() {
  std::lock_guard lock(s_->mu);
  ++s_->gen;
  s_->release();
}

void Keeper::Close() {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  ++s_->gen;
  s_->release();
}

Result<StopFunc> Hold(std::vector<std::string> command) {
  ProcessOptions opts;
  opts.argv = std::move(command);
  opts.group = ProcessGroup::kNewGroup;
  std::unique_ptr<Process> proc = TRY(Process::Start(Context::Background(), std::move(opts)));
  std::shared_ptr<Process> held(std::move(proc));
  return StopFunc([held] {
    held->KillGroup();
    (void)held->Wait();
  });
}

StartFunc StartBlock(std::string program) {
  return [program = std::move(program)]() -> Result<StopFunc> {
    return Hold({program, "-i", "-w", std::to_string(getpid())});
  };
}

}  // namespace varnel::desktop::awake
