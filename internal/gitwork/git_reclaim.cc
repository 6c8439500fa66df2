/*
 * Finds the session worktrees named in the state file, reports what they still hold, removes the
 * ones that hold nothing, and recreates them later from a saved record. Listing and removal both
 * start at sessionPlaces and pass its places through inspect, so they judge a session by the same
 * facts. Removal then lets link::Held decide and hands free sessions to removeSession. That
 * function writes the clone, folder and branch of each worktree into the state file, and
 * restoreWorktrees reads them back. The record is written after the folder is gone and cleared
 * after the worktrees are back.
 */
#include "internal/gitwork/git_reclaim.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/git/branches.h"
#include "internal/git/locks.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/gitwork/git_work.h"
#include "internal/host/state_file.h"
#include "internal/link/policy.h"
#include "internal/link/request.h"

namespace varnel::runner {

namespace fs = std::filesystem;

namespace {

constexpr Duration kStopWait = seconds(5);
constexpr std::string_view kRemakeNote =
    "Making this session's worktree again: it was removed to save space.";
// Filled with the branch, then git's last error line. It goes through fmt::runtime, so a wrong
// number of placeholders shows up only when a remake fails.
constexpr std::string_view kNotMadeAgain = "The worktree on {} could not be made again: {}";
constexpr std::string_view kNotRemoved = "runner: a session's worktree could not be removed";

// Entries of a session folder that are not work of its own.
bool ownEntry(const std::string& name) {
  return name == "CLAUDE.md" || name == ".claude" || name == ".varnel";
}

// Counts top-level entries that are neither a repo folder nor one of the own entries. With repo
// "web", a folder holding web, CLAUDE.md and stray.txt gives 1.
int strayEntries(const SessionPlace& place) {
  std::set<std::string> repos;
  for (const WorktreeRepo& r : place.repos) repos.insert(fs::path(r.path).filename().string());
  std::error_code ec;
  fs::directory_iterator it(place.dir, ec);
  // A folder that can't be read counts as holding something, so it is not taken for an empty one.
  if (ec) return 1;
  int n = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!repos.contains(name) && !ownEntry(name)) ++n;
  }
  // An error midway ends the walk early; the extra one keeps a partial count from coming out as 0.
  return ec ? n + 1 : n;
}

// An agent in a turn, or failing that a terminal of the session still
// open, keeps the session's worktree where it is.
bool atWork(GitWork& r, const std::string& thread_id) {
  const std::shared_ptr<Threads>& threads = r.options().Sessions;
  // A live agent between turns does not count as at work; removeSession stops it before touching
  // the folder.
  if (threads && threads->isAlive(thread_id) && threads->isBusy(thread_id)) return true;
  const std::shared_ptr<Terminals>& terms = r.options().Terms;
  return terms && terms->openFor(thread_id);
}

// Builds the report that link::Held judges. Any git failure is returned as an error, so a worktree
// git couldn't examine is never reported with zero changes.
Result<SessionWorktree> inspect(GitWork& r, const Context& ctx, const SessionPlace& place,
                                const std::vector<std::string>& heads) {
  SessionWorktree w{.thread_id = place.id, .dir = place.dir, .bytes = git::dirBytes(place.dir)};
  w.busy = atWork(r, place.id);
  for (const WorktreeRepo& repo : place.repos) {
    WorktreeRepo got = repo;
    // The place carries only name and path. The branch read here is also the one saved at removal
    // and checked out again by restoreWorktrees.
    got.branch = TRY(git::branchOf(ctx, repo.path));
    const git::Work work = TRY(git::worktreeWork(ctx, repo.path, got.branch, heads));
    got.changes = work.changes;
    got.unpushed = work.unpushed;
    w.repos.push_back(std::move(got));
  }
  // For a plain-folder session the folder is the worktree itself. Only a project's session folder
  // lies outside its repos, where git would not see loose files.
  if (!place.repos.empty() && place.dir != place.repos.front().path) {
    if (int stray = strayEntries(place); stray > 0) {
      // Loose files are reported as a pseudo repo with no branch, so they hold the session like
      // uncommitted changes. removeSession knows the entry by this name and path and runs no git
      // on it.
      w.repos.push_back(WorktreeRepo{.name = "session folder", .path = place.dir, .changes = stray});
    }
  }
  return w;
}

// Stops the thread, removes each worktree under its clone's lock, then the
// folder; the state file learns only of a removal that went through.
Status removeSession(GitWork& r, const Context& ctx, const SessionWorktree& w, bool deleted,
                     StateRecords& state) {
  if (const std::shared_ptr<Threads>& threads = r.options().Sessions;
      threads && threads->isAlive(w.thread_id)) {
    // The stop returns once the agent ended; it is bounded by the thread's
    // own stop limits.
    threads->stop(w.thread_id);
  }
  std::vector<ReclaimedRepo> kept;
  for (const WorktreeRepo& repo : w.repos) {
    if (repo.name == "session folder" && repo.path == w.dir) continue;
    // Must be asked before the removal, since the question is put to the worktree's own path.
    std::string clone = TRY(git::commonClone(ctx, repo.path));
    Result<git::Release> held = r.gitLocks().lockCtx(ctx, clone);
    if (!held) return Fail(std::move(held).error());
    // Without --force git refuses worktrees that contain submodules, which restoreWorktrees may
    // have set up.
    git::Output removed =
        git::gitRun(ctx, clone, git::guestGit(repo.path, {"worktree", "remove", "--force", repo.path}));
    if (removed.ok())
      (void)git::gitRun(ctx, clone, git::guestGit(repo.path, {"worktree", "prune"}));  // best effort
    (*held)();
    if (!removed.ok()) return Failf("{}: {}", repo.path, git::lastLine(removed.err->text()));
    kept.push_back(ReclaimedRepo{.clone = clone, .dir = repo.path, .branch = repo.branch});
  }
  std::error_code ec;
  // A plain-folder session's directory is already gone by now; remove_all treats a missing path as
  // success. For a project this clears the session folder and its own entries.
  fs::remove_all(w.dir, ec);
  if (ec) return Failf("{}: {}", w.dir, ec.message());
  if (deleted) {
    state.forgetThread(w.thread_id);
  } else {
    state.setReclaimed(w.thread_id, kept);
  }
  return OkStatus();
}

}  // namespace

Result<std::vector<SessionPlace>> sessionPlaces(const Context& ctx, StateRecords& state) {
  const StateData data = state.snapshot();
  std::vector<SessionPlace> out;
  for (const auto& [id, folder] : data.worktrees) {
    if (data.reclaimed.contains(id)) continue;
    Result<std::string> top = git::repoTop(ctx, folder);
    // A folder git could not be asked about is not a folder that is gone.
    if (!top) {
      // Failing the whole call keeps a session from silently dropping out of the list. Other
      // errors mean there is no usable repo at the folder, and that entry is skipped.
      if (std::optional<Error> e = git::unanswered(top.error())) return Fail(*e);
      continue;
    }
    // A session recorded on the clone's main checkout stops here, so that checkout can't become a
    // removable place.
    if (!git::linkedWorktree(*top)) continue;
    out.push_back(SessionPlace{.id = id, .dir = *top, .repos = {WorktreeRepo{.path = *top}}});
  }
  for (const auto& [id, project] : data.projects) {
    if (data.reclaimed.contains(id) || !project.repos) continue;
    // A thread with a recorded worktree folder belongs to the first loop; taking it here too could
    // list it twice. An empty folder string doesn't count as recorded.
    if (auto w = data.worktrees.find(id); w != data.worktrees.end() && !w->second.empty()) continue;
    SessionPlace place{.id = id};
    for (const auto& [name, path] : *project.repos) {  // a std::map: names in byte order
      fs::path session = fs::path(path).parent_path();
      // Accepts only paths shaped like .sessions/<short id>/<repo>. The parent becomes the place's
      // dir, which is later deleted whole, so a repo elsewhere must not supply it.
      if (session.filename() != git::shortID(id) || session.parent_path().filename() != ".sessions") continue;
      if (!git::linkedWorktree(path)) continue;
      place.repos.push_back(WorktreeRepo{.name = name, .path = path});
      place.dir = session.string();
    }
    if (!place.repos.empty()) out.push_back(std::move(place));
  }
  // Project sessions were appended after the plain ones, so one sort is needed to give a single
  // order by id.
  std::sort(out.begin(), out.end(), [](const SessionPlace& a, const SessionPlace& b) { return a.id < b.id; });
  return out;
}

Response worktreesAnswer(GitWork& r, const Context& ctx) {
  Worktrees out;
  StateRecords* state = r.options().StateStore ? r.options().StateStore->store() : nullptr;
  if (state) {
    Result<std::vector<SessionPlace>> places = sessionPlaces(ctx, *state);
    if (!places) return link::Refuse(places.error().message());
    for (const SessionPlace& place : *places) {
      // No heads are known for a listing, so a commit can show as unpushed here and still be let
      // go by a removal request that names it.
      Result<SessionWorktree> w = inspect(r, ctx, place, {});
      if (!w) return link::Refuse(w.error().message());
      out.items.push_back(std::move(*w));
    }
  }
  return Answer(out);
}

Response worktreesRemoveAnswer(GitWork& r, const Context& ctx, const RawJson& raw) {
  Reclaimed out;
  Result<std::optional<ReclaimAsk>> ask = link::DecodeSub<ReclaimAsk>(raw);
  StateRecords* state = r.options().StateStore ? r.options().StateStore->store() : nullptr;
  // An unreadable request, an absent one or a missing state store gives an empty answer, not a
  // refusal.
  if (!ask || !*ask || !state) return Answer(out);
  const ReclaimAsk& rc = **ask;
  const std::set<std::string> wanted(rc.threads.begin(), rc.threads.end());
  // Being in this set removes nothing by itself: the thread must also be in `threads`. It only
  // decides whether the session is forgotten or remembered as reclaimed.
  const std::set<std::string> deleted(rc.deleted.begin(), rc.deleted.end());
  Result<std::vector<SessionPlace>> places = sessionPlaces(ctx, *state);
  if (!places) return link::Refuse(places.error().message());
  for (const SessionPlace& place : *places) {
    // The loop runs over places, so asked ids without a worktree are ignored and appear in neither
    // result list.
    if (!wanted.contains(place.id)) continue;
    auto heads = rc.heads.find(place.id);
    // What git could not be asked about is neither removed nor skipped as
    // held: the request fails as itself (those removed so far stay so).
    Result<SessionWorktree> inspected =
        inspect(r, ctx, place, heads == rc.heads.end() ? std::vector<std::string>{} : heads->second);
    if (!inspected) return link::Refuse(inspected.error().message());
    SessionWorktree w = std::move(*inspected);
    // Judged on the inspection just made, not on what an earlier listing told the client.
    if (!link::Held(w).empty()) {
      out.skipped.push_back(std::move(w));
      continue;
    }
    if (Status done = removeSession(r, ctx, w, deleted.contains(place.id), *state); !done) {
      r.log().Warn(kNotRemoved, {{"thread", place.id}, {"err", done.error()}});
      // The entry shows the session as inspected before the attempt, so its repos and bytes may
      // predate a partial removal.
      out.skipped.push_back(std::move(w));
      continue;
    }
    out.removed.push_back(place.id);
    out.bytes += w.bytes;
  }
  return Answer(out);
}

Status restoreWorktrees(GitWork& r, const Context& ctx, const std::string& thread_id) {
  StateRecords* state = r.options().StateStore ? r.options().StateStore->store() : nullptr;
  if (!state) return OkStatus();
  std::optional<std::vector<ReclaimedRepo>> repos = state->reclaimedRepos(thread_id);
  if (!repos) return OkStatus();
  r.progress(thread_id, std::string(kRemakeNote));
  for (const ReclaimedRepo& repo : *repos) {
    std::error_code ec;
    // Worktrees already in place are passed over, so a retry after a partial failure goes on with
    // the missing ones. symlink_status doesn't follow links, so a dangling link also counts as
    // present.
    if (fs::exists(fs::symlink_status(repo.dir, ec))) continue;
    fs::create_directories(fs::path(repo.dir).parent_path(), ec);
    if (ec) return Failf("{}", ec.message());
    // No -b here: the branch was left in the clone at removal and must still exist, or the add
    // fails.
    git::Output added = git::gitRun(
        ctx, repo.clone, git::guestGit(repo.dir, {"worktree", "add", "--quiet", repo.dir, repo.branch}));
    if (!added.ok()) {
      return Failf("{}",
                   fmt::format(fmt::runtime(kNotMadeAgain), repo.branch, git::lastLine(added.err->text())));
    }
    r.submodules(ctx, thread_id, repo.dir);
  }
  // Reached only when every worktree is in place; an earlier return leaves the record for the next
  // try.
  state->unreclaim(thread_id);
  return OkStatus();
}

Handlers ReclaimHandlers(GitWork& r) {
  Handlers h;
  // The handlers hold r by reference, so it must outlive the returned map.
  h["worktrees"] = [&r](const Context& ctx, const Ask&) { return worktreesAnswer(r, ctx); };
  h["worktrees_remove"] = [&r](const Context& ctx, const Ask& a) {
    return worktreesRemoveAnswer(r, ctx, a.req.reclaim);
  };
  return h;
}

}  // namespace varnel::runner
