// The git work's module: its kinds, its hooks and the turn engine's side.
#include "internal/gitwork/git_work.h"

#include "internal/gitwork/git_assist.h"
#include "internal/gitwork/git_clones.h"
#include "internal/gitwork/git_graph.h"
#include "internal/gitwork/git_reclaim.h"
#include "internal/gitwork/git_requests.h"
#include "internal/gitwork/git_review.h"
#include "internal/gitwork/git_rewind.h"
#include "internal/gitwork/git_trash.h"

namespace varnel::runner {

void GitWork::reportNames(std::shared_ptr<NameReports> reports) {
  name_reports_ = std::move(reports);
  if (!name_reports_) return;
  // A named session's title and branches reach the hub as a state frame.
  name_reports_->bind(
      [this](const std::string& thread_id, const State& state) { Emit(host_, "state", thread_id, state); });
}

GitWork::~GitWork() {
  if (name_reports_) name_reports_->bind(nullptr);
}

Handlers GitWork::handlers() {
  Handlers all;
  for (Handlers group :
       {GitHandlers(*this), ReviewHandlers(*this), cloneHandlers(*this), RewindHandlers(*this),
        ReclaimHandlers(*this), GraphHandlers(*this), TrashHandlers(*this)}) {
    for (auto& [kind, handler] : group) {
      if (!all.emplace(kind, std::move(handler)).second)
        log().Error("runner: a git kind twice", {{"kind", kind}});
    }
  }
  return all;
}

void GitWork::stopping() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  // No turn begins a restore point from here on; those under way get a
  // bounded wait, so a stuck git cannot hold the stop.
  if (!pointsBeingKept().waitAll(stopWaitLimit(), clock())) log().Warn(kStoppedWhilePointKept);
}

void GitWork::end() {
  if (name_reports_) name_reports_->bind(nullptr);
  life_.Cancel();
  // A writer still running past the limit is left to finish alone: it
  // reaches only what it captured, and the stop has already warned of it.
  (void)point_writers_->JoinAll(stopWaitLimit(), clock());
  // Ending life_ stopped their git, so they end soon.
  (void)spare_refills_->JoinAll();
}

PointMarker GitWork::beginPoints(const std::string& thread_id) {
  MutexLock lock(mu_);
  if (stopping_ || host_.stopped()) return nullptr;
  return pointsBeingKept().begin(thread_id);
}

void GitWork::turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                         const std::string& turn_id,
                         std::function<void(std::map<std::string, std::string>)> baselines) {
  TurnThread thread =
      turnThread(ctx, thread_id, dir, p_.StateStore ? p_.StateStore->project(thread_id) : std::nullopt);
  thread.set_baselines = std::move(baselines);
  runner::turnBegins(ctx, thread, turn_id,
                     TurnDeps{.begin = [this](const std::string& id) { return beginPoints(id); },
                              .log = p_.Log,
                              .workers = pointWriters()});
}

bool GitWork::waitPoints(const std::string& thread_id, const Clock& clock) {
  return pointsBeingKept().wait(thread_id, stopWaitLimit(), clock);
}

Status GitWork::restoreWorktrees(const Context& ctx, const std::string& thread_id) {
  return runner::restoreWorktrees(*this, ctx, thread_id);
}

Result<std::string> GitWork::assistDir(const std::string& clone_root, const std::string& thread_id,
                                       const std::string& home) {
  return runner::assistDir(clone_root, thread_id, home);
}

void GitWork::sweepAssistDirs(const std::string& clone_root,
                              const std::function<bool(const std::string&)>& running, StateRecords* state,
                              const Clock& clock, Logger& log) {
  runner::sweepAssistDirs(clone_root, running, state, clock, log);
}

}  // namespace varnel::runner
