// Restore points at turn starts: one per repository of a thread, kept in
// the background while the agent works, tracked while they are written so
// that stops, reviews and rewinds can wait for them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "internal/git/snapshot.h"
#include "internal/host/project_session.h"

namespace varnel::runner {

// Open while the restore points of one turn start are being written.
using PointMarker = std::shared_ptr<Latch>;

inline constexpr std::string_view kPointNotKept = "runner: a turn's restore point could not be kept";
inline constexpr std::string_view kStoppedWhilePointKept =
    "runner: stopped while a turn's restore point was still being written";

// True when every marker closed before one timer of `limit` ran out.
bool waitDone(const std::vector<PointMarker>& markers, Duration limit, const Clock& clock = RealClock());

class PointsBeingKept {
 public:
  PointMarker begin(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  // Removes that marker (by identity) and closes it.
  void end(const std::string& thread_id, const PointMarker& marker) VARNEL_EXCLUDES(mu_);
  void fail(const std::string& thread_id, const std::string& turn_id, const std::string& repo)
      VARNEL_EXCLUDES(mu_);
  // Sorted.
  std::vector<std::string> failedFor(const std::string& thread_id, const std::string& turn_id)
      VARNEL_EXCLUDES(mu_);
  // True when every marker of the thread open now closed within the limit.
  bool wait(const std::string& thread_id, Duration limit, const Clock& clock = RealClock())
      VARNEL_EXCLUDES(mu_);
  // True when a moment with no open marker at all came within the limit.
  bool waitAll(Duration limit, const Clock& clock = RealClock()) VARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, std::vector<PointMarker>> open_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, std::vector<std::string>>> failed_ VARNEL_GUARDED_BY(mu_);
};

// The one record of the process.
PointsBeingKept& pointsBeingKept();

// How long a stop waits for restore points still being written (5 s).
Duration stopWaitLimit();
void setStopWaitLimit(Duration limit);

// Writes one restore point; replaceable so tests can hold one back.
using KeepFunc = std::function<Status(const Context&, const git::Snap&, const std::string& ref)>;

// What a turn start knows of its thread.
struct TurnThread {
  std::string id;
  bool side_chat = false;
  // Repository name to folder; the thread's own folder under "".
  std::map<std::string, std::string> repos;
  // Replaces the thread's turn baselines (name to snapshot tree, "" where
  // the snapshot failed), under the thread's lock.
  std::function<void(std::map<std::string, std::string>)> set_baselines;
};

// What a turn start keeps of a thread working in `dir`: that folder under
// "" when a checkout holds it, and each repository its project session
// records. Side chats and other read-only sessions keep nothing: they
// change nothing on the machine, not even its refs.
TurnThread turnThread(const Context& ctx, const std::string& thread_id, const std::string& dir,
                      const std::optional<ProjectSession>& session);

struct TurnDeps {
  // Begins a marker unless the runner is stopping (GitWork::beginPoints).
  std::function<PointMarker(const std::string& thread_id)> begin;
  KeepFunc keep;  // unset: git::keepPoint
  std::shared_ptr<Logger> log;
  // Owns the background writers; they reach only what they captured.
  Workers* workers = nullptr;
};

// Snapshots every repository of the thread before it returns; with a turn
// id, the restore points are then written in the background.
void turnBegins(const Context& ctx, const TurnThread& thread, const std::string& turn_id,
                const TurnDeps& deps);

}  // namespace varnel::runner
