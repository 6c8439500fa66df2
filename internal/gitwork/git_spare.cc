/*
 * Hands a prepared worktree to a starting session and makes the next one in the background. Taking
 * and refilling derive the same spare path from the target and hold the same lock key, so they do
 * not work on one spare at the same time. A take checks the spare, resolves the base, moves the
 * worktree and creates the branch; a failure at any step yields nullopt. A refill runs as a worker
 * task, and its failures are only logged. The GitWork methods at the end supply the locks,
 * workers, clock and lifetime.
 */
#include "internal/gitwork/git_spare.h"

#include <filesystem>

#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/gitwork/git_work.h"

namespace varnel::runner {

namespace fs = std::filesystem;

namespace {

constexpr Duration kRefillLimit = seconds(600);
constexpr std::string_view kNotMadeAhead = "runner: the next session's worktree could not be made ahead";

// Removes a spare that cannot be used; failures are of no consequence.
void dropSpare(const Context& ctx, const std::string& clone, const std::string& spare) {
  (void)git::gitRun(WithoutCancel(ctx), clone, {"worktree", "remove", "--force", spare});  // best effort
}

}  // namespace

std::string spareFor(const std::string& worktree) {
  fs::path w = fs::path(worktree).lexically_normal();
  // A trailing slash leaves the file name empty, so "/p/.sessions/ab/web/" is first cut to
  // "/p/.sessions/ab/web" and then gives "/p/.sessions/.spare/web". Only the text is used; the
  // target need not exist.
  if (w.filename().empty()) w = w.parent_path();
  return (w.parent_path().parent_path() / ".spare" / w.filename()).string();
}

std::optional<std::string> takeSpare(const Context& ctx, git::CopyLocks& locks, const std::string& clone,
                                     const std::string& target, const std::string& branch,
                                     const std::string& base) {
  const std::string spare = spareFor(target);
  // The wait is the start's: a stopped start must not sit behind a refill
  // that may take its ten minutes.
  Result<git::Release> held = locks.lockKey(ctx, "spare:" + spare);
  if (!held) return std::nullopt;
  // Releases the lock on every return below; it refers to "held", which is declared earlier and
  // therefore outlives it.
  struct Unlock {
    git::Release& release;
    ~Unlock() { release(); }
  } unlock{*held};
  // Anything here that is not a linked worktree is left untouched rather than dropped.
  if (!git::linkedWorktree(spare)) return std::nullopt;
  // Untracked files are ignored and move along with the spare; a changed tracked file disqualifies
  // it, since the edit would turn up in the new session.
  git::Output status = git::gitRun(ctx, spare, {"status", "--porcelain", "--untracked-files=no"});
  if (!status.ok() || !git::trimSpace(status.out).empty()) {
    dropSpare(ctx, clone, spare);
    return std::nullopt;
  }
  // Resolved before the move, so a base that names no commit leaves the spare in place for a later
  // start.
  git::Output commit = git::gitRun(ctx, clone, {"rev-parse", "--verify", "--quiet", base + "^{commit}"});
  if (!commit.ok()) return std::nullopt;
  const std::string tip = git::trimSpace(commit.out);
  if (!git::gitRun(ctx, clone, {"worktree", "move", spare, target}).ok()) {
    dropSpare(ctx, clone, spare);
    return std::nullopt;
  }
  // The spare may have been made at an older commit; this brings it to the tip while creating the
  // branch. By now it lies at the target, so a failure removes it there and clears the path for
  // the caller.
  if (!git::gitRun(ctx, target, {"checkout", "--quiet", "--no-track", "-b", branch, tip}).ok()) {
    dropSpare(ctx, clone, target);
    return std::nullopt;
  }
  return tip;
}

void refillSpare(const Spares& spares, const std::string& clone, const std::string& target,
                 const std::string& base) {
  if (!spares.on || !spares.locks || !spares.workers) return;
  const std::string spare = spareFor(target);
  // The task keeps the locks and the log, never its own workers.
  Spares own = spares;
  // A task that owned its own worker pool could be the last to let go of it and would then destroy
  // the pool from inside.
  own.workers.reset();
  Status started = spares.workers->Start([spares = std::move(own), clone, spare, base] {
    const Clock& clock = spares.clock ? *spares.clock : RealClock();
    Result<git::Release> held = spares.locks->lockKey(spares.life, "spare:" + spare);
    if (!held) return;
    struct Unlock {
      git::Release& release;
      ~Unlock() { release(); }
    } unlock{*held};
    std::error_code ec;
    // Links are not followed, so even a dangling one counts as occupied. This also ends a second
    // refill of the same slot, which finds the first one's spare.
    if (fs::symlink_status(spare, ec).type() != fs::file_type::not_found) return;
    fs::create_directories(fs::path(spare).parent_path(), ec);
    if (ec) return;
    fs::permissions(fs::path(spare).parent_path(), fs::perms(0755), ec);
    ScopedContext limit(WithTimeout(spares.life, kRefillLimit, clock));
    // With a detached HEAD the spare occupies no branch, so a base that is checked out elsewhere
    // does not block it.
    git::Output added = git::gitInput(limit, clone, git::kNetVars, {},
                                      {"worktree", "add", "--quiet", "--detach", spare, base});
    if (added.ok()) return;
    if (spares.log) spares.log->Warn(kNotMadeAhead, {{"clone", clone}, {"err", git::gitSays(*added.err)}});
    // The folder has to go first, because prune only forgets worktrees whose folder is missing.
    // The prune runs on the background context so that it still works after "life" has ended.
    fs::remove_all(spare, ec);
    (void)git::gitRun(Context::Background(), clone, {"worktree", "prune"});  // best effort
  });
  if (!started && spares.log) spares.log->Warn(kNotMadeAhead, {{"clone", clone}, {"err", started.error()}});
}

std::optional<std::string> GitWork::takeSpare(const Context& ctx, const std::string& clone,
                                              const std::string& target, const std::string& branch,
                                              const std::string& base) {
  // The qualifier is needed: the member function hides the free function of the same name.
  return runner::takeSpare(ctx, *git_, clone, target, branch, base);
}

void GitWork::refillSpare(const std::string& clone, const std::string& target, const std::string& base) {
  runner::refillSpare(Spares{.on = p_.SpareWorktrees,
                             .locks = git_,
                             .workers = spare_refills_,
                             .log = p_.Log,
                             .clock = p_.Now,
                             .life = life_},
                      clone, target, base);
}

}  // namespace varnel::runner
