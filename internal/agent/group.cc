#include "internal/agent/group.h"

#include <signal.h>

#include <utility>

namespace varnel::agent {

Group::Group(ProcessOptions opts) : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &RealClock()) {
  opts_.group = ProcessGroup::kNewSession;
}

Group::~Group() = default;

Status Group::Start(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (proc_) return Failf("agent: the command was started already");
  }
  std::unique_ptr<Process> p = TRY(Process::Start(ctx, opts_));
  MutexLock lock(mu_);
  proc_ = std::move(p);
  return OkStatus();
}

Process* Group::process() const {
  MutexLock lock(mu_);
  return proc_.get();
}

pid_t Group::Pid() const {
  Process* p = process();
  return p ? p->Pid() : 0;
}

Status Group::Wait() {
  Process* p = process();
  if (!p) return Failf("agent: the command was not started");
  // The exit is seen without reaping, so the group id stays reserved.
  TRY(p->WaitNoReap(Context::Background()));
  {
    MutexLock lock(mu_);
    waiting_ = true;
    // A closing session ends its whole group. The leader is not reaped yet,
    // so the group id is still ours to signal.
    if (closing_) (void)KillGroup(*proc_);
  }
  ExitStatus st = TRY(p->Wait());
  {
    MutexLock lock(mu_);
    exit_ = st;
  }
  if (!st.Ok()) return Fail(Error(st.String()));
  return OkStatus();
}

bool Group::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

std::optional<ExitStatus> Group::Exit() const {
  MutexLock lock(mu_);
  return exit_;
}

Status Group::Kill() {
  MutexLock lock(mu_);
  if (!proc_) return OkStatus();
  // Once Wait saw the leader exit it may be reaped at any moment and its
  // id reused; the leader is gone already, so nothing is signalled.
  if (waiting_) return OkStatus();
  return KillGroup(*proc_);
}

Status Group::Close(Duration grace) {
  Process* p = process();
  if (!p) return OkStatus();
  {
    MutexLock lock(mu_);
    closing_ = true;
  }
  p->CloseStdin();
  {
    ScopedContext ctx(WithTimeout(Context::Background(), grace, *clock_));
    (void)p->WaitNoReap(ctx);
  }
  return Kill();
}

std::string Group::ErrorTail() const {
  Process* p = process();
  return p ? p->ErrorTail() : std::string();
}

Status KillGroup(Process& process) { return process.Signal(SIGKILL); }

}  // namespace varnel::agent
