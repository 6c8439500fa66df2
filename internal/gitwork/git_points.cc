/*
 * Snapshots a thread's repositories when a turn begins and writes the snapshots as restore points,
 * in a background worker where one is available. turnBegins opens a marker, takes the snapshots,
 * hands their trees on as baselines and then starts the writer, which ends the marker after its
 * last write. PointsBeingKept holds open markers and recorded failures under one mutex. Waiters
 * copy the markers and wait without that mutex, because end needs it to remove them. A marker that
 * is never ended makes the waits for it run to their limit.
 */
#include "internal/gitwork/git_points.h"

#include <algorithm>
#include <thread>

#include "internal/git/points.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_work.h"

namespace varnel::runner {

namespace {
// Kept as a plain nanosecond count, so the limit can be read and changed from several threads
// without a lock.
std::atomic<int64_t> stop_wait_ns{std::chrono::duration_cast<std::chrono::nanoseconds>(seconds(5)).count()};
}  // namespace

Duration stopWaitLimit() {
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(stop_wait_ns.load()));
}

void setStopWaitLimit(Duration limit) {
  stop_wait_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count());
}

// The markers are waited for one after another against one shared deadline, so many of them take
// no longer than one may.
bool waitDone(const std::vector<PointMarker>& markers, MonoTime deadline, const Clock& clock) {
  ScopedContext timer(WithDeadline(Context::Background(), deadline, clock));
  for (const PointMarker& m : markers) {
    if (!m->Wait(timer)) return false;
  }
  return true;
}

PointMarker PointsBeingKept::begin(const std::string& thread_id) {
  auto marker = std::make_shared<Latch>();
  MutexLock lock(mu_);
  open_[thread_id].push_back(marker);
  return marker;
}

// The marker leaves the list before it closes. In the other order a woken waitAll could find the
// closed marker still listed and go round again for nothing.
void PointsBeingKept::end(const std::string& thread_id, const PointMarker& marker) {
  {
    MutexLock lock(mu_);
    auto it = open_.find(thread_id);
    if (it != open_.end()) {
      std::erase(it->second, marker);
      // Threads without open markers leave no empty entry behind.
      if (it->second.empty()) open_.erase(it);
    }
  }
  marker->Close();
}

void PointsBeingKept::fail(const std::string& thread_id, const std::string& turn_id,
                           const std::string& repo) {
  MutexLock lock(mu_);
  failed_[thread_id][turn_id].push_back(repo);
}

std::vector<std::string> PointsBeingKept::failedFor(const std::string& thread_id,
                                                    const std::string& turn_id) {
  std::vector<std::string> names;
  {
    MutexLock lock(mu_);
    auto t = failed_.find(thread_id);
    if (t != failed_.end()) {
      auto u = t->second.find(turn_id);
      if (u != t->second.end()) names = u->second;
    }
  }
  // Writers run in parallel and record failures in whatever order they finish; sorting makes the
  // result stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Waits for the markers open at this moment; one begun after the copy is not waited for. A thread
// without markers gives true at once.
bool PointsBeingKept::wait(const std::string& thread_id, Duration limit, const Clock& clock) {
  std::vector<PointMarker> markers;
  {
    MutexLock lock(mu_);
    auto it = open_.find(thread_id);
    if (it != open_.end()) markers = it->second;
  }
  return markers.empty() || waitDone(markers, clock.Now() + limit, clock);
}

bool PointsBeingKept::waitAll(Duration limit, const Clock& clock) {
  // Fixed once, before the loop, so that new markers cannot extend the wait round after round.
  const MonoTime deadline = clock.Now() + limit;
  for (;;) {
    std::vector<PointMarker> markers;
    {
      MutexLock lock(mu_);
      for (const auto& [id, list] : open_) markers.insert(markers.end(), list.begin(), list.end());
    }
    if (markers.empty()) return true;
    // Markers may have been begun meanwhile: look again once these closed.
    if (!waitDone(markers, deadline, clock)) return false;
  }
}

PointsBeingKept& pointsBeingKept() {
  // Never destroyed: a writer left running at exit may still end its marker.
  static PointsBeingKept* points = new PointsBeingKept();
  return *points;
}

namespace {

// Snapshots of every repository, in parallel; nullopt where none was made.
std::map<std::string, std::optional<git::Snap>> snapAll(const Context& ctx, const TurnThread& thread) {
  std::map<std::string, std::optional<git::Snap>> snaps;
  // Creates every entry before a task starts. The tasks then write only to their own slots and
  // never change the map itself, so they need no lock.
  for (const auto& [name, folder] : thread.repos) snaps[name];
  {
    // The jthreads join at the end of this block, so the baselines below are read from finished
    // slots and `ctx` may be captured by reference.
    std::vector<std::jthread> tasks;
    for (const auto& [name, folder] : thread.repos) {
      std::optional<git::Snap>* slot = &snaps[name];
      auto take = [&ctx, slot, dir = folder] {
        Result<git::Snap> s = git::snapshotOf(ctx, dir);
        if (s) *slot = std::move(*s);
      };
      try {
        tasks.emplace_back(take);
      } catch (const std::system_error&) {
        take();  // no thread to spare: this one takes it
      }
    }
  }
  std::map<std::string, std::string> baselines;
  // A failed snapshot still gets an entry, with an empty tree, so the baseline of an earlier turn
  // does not live on.
  for (const auto& [name, snap] : snaps) baselines[name] = snap ? snap->tree : "";
  if (thread.set_baselines) thread.set_baselines(std::move(baselines));
  return snaps;
}

}  // namespace

TurnThread turnThread(const Context& ctx, const std::string& thread_id, const std::string& dir,
                      const std::optional<ProjectSession>& session) {
  TurnThread thread{.id = thread_id};
  // Returns before any repository is added, and turnBegins does nothing for such a thread.
  if (session && (!session->side_dir.empty() || session->read_only)) {
    thread.side_chat = true;
    return thread;
  }
  // A folder outside any git checkout has nothing to keep.
  if (!dir.empty() && git::repoTop(ctx, dir)) thread.repos[""] = dir;
  if (session && session->repos) {
    for (const auto& [name, folder] : *session->repos) {
      if (!folder.empty() && git::repoTop(ctx, folder)) thread.repos[name] = folder;
    }
  }
  return thread;
}

void turnBegins(const Context& ctx, const TurnThread& thread, const std::string& turn_id,
                const TurnDeps& deps) {
  if (thread.side_chat) return;
  // Opened before the snapshots, so that a stop or review arriving meanwhile already has something
  // to wait for. It is ended through pointsBeingKept() even when deps.begin supplied it.
  PointMarker marker = deps.begin ? deps.begin(thread.id) : pointsBeingKept().begin(thread.id);
  if (!marker) return;  // the runner is stopping
  std::map<std::string, std::optional<git::Snap>> snaps = snapAll(ctx, thread);
  // Without a turn id there is no ref to write to: only the baselines were wanted, and the marker
  // must still be ended.
  if (turn_id.empty()) {
    pointsBeingKept().end(thread.id, marker);
    return;
  }
  const std::string ref = git::turnRef(thread.id, turn_id);
  KeepFunc keep = deps.keep ? deps.keep : KeepFunc(git::keepPoint);
  // Never cancelled: the point describes the turn's start whatever happens
  // to the turn afterwards.
  Context bg = WithoutCancel(ctx);
  // One point per checkout: the thread's own folder may be one of its
  // repositories, and two writers of one ref would trip over its lock.
  std::map<std::string, std::pair<git::Snap, std::vector<std::string>>> by_top;
  for (const auto& [name, snap] : snaps) {
    if (!snap) continue;
    // If the thread's folder "" and the repository "app" share one top folder, there is one write
    // with both names, and a failure is recorded for each. The snapshot of the first name in map
    // order is used.
    by_top.try_emplace(snap->top, *snap, std::vector<std::string>{}).first->second.second.push_back(name);
  }
  // Captures by value, because the writer may run on after turnBegins has returned and its locals
  // are gone.
  auto write = [bg, by_top, ref, keep, log = deps.log, thread_id = thread.id, turn_id, marker] {
    {
      std::vector<std::jthread> tasks;
      for (const auto& [top, kept] : by_top) {
        auto one = [&, snap = kept.first, names = kept.second] {
          Status st = keep(bg, snap, ref);
          if (st) return;
          for (const std::string& name : names) {
            pointsBeingKept().fail(thread_id, turn_id, name);
            if (log)
              log->Warn(kPointNotKept,
                        {{"thread", thread_id}, {"repo", name}, {"err", git::gitSays(st.error())}});
          }
        };
        try {
          tasks.emplace_back(one);
        } catch (const std::system_error&) {
          one();
        }
      }
    }
    // Reached only after the block above has joined its tasks, so whoever waited for the marker
    // finds every failure of this turn recorded.
    pointsBeingKept().end(thread_id, marker);
  };
  if (deps.workers) {
    // Start gives false when the worker does not take the job; the points are then written right
    // here.
    if (deps.workers->Start(write)) return;
  }
  write();  // no background worker: written before the turn goes on
}

}  // namespace varnel::runner
