/*
 * Saves a working copy's state as a commit under a ref, compares the copy with it, and puts the
 * files back. Saving wraps the tree of a snapshot in a commit and points the ref at it; comparing
 * and restoring both resolve the ref to its tree and take a fresh snapshot of the present state.
 * Restoring then works through a private index and sets the person's index last.
 */
#include "internal/git/points.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace {

constexpr std::string_view kNoPoint =
    "This turn's restore point is not on this machine, so its files cannot be put back.";

// Passed by environment, so the commit does not depend on the person's git identity.
EnvList pointAuthor() {
  const std::string name(kPointName), email(kPointEmail);
  return {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
          "GIT_COMMITTER_EMAIL=" + email};
}

}  // namespace

std::string turnRef(std::string_view thread_id, std::string_view turn_id) {
  return std::string(kTurnRefs) + std::string(thread_id) + "/" + std::string(turn_id);
}

Status keepPoint(const Context& ctx, const Snap& snap, const std::string& ref) {
  std::vector<std::string> args = {"commit-tree", snap.tree, "-m", std::string(kPointMessage)};
  // In a repository without commits the point has no parent.
  if (!snap.head.empty()) {
    args.push_back("-p");
    args.push_back(snap.head);
  }
  Output c = gitInput(ctx, snap.top, pointAuthor(), {}, std::move(args));
  if (!c.ok()) return Fail(c.err->error());
  // Until this, no ref leads to the commit. No old value is given, so an existing point is
  // replaced.
  Output u = gitRun(ctx, snap.top, {"update-ref", ref, trimSpace(c.out)});
  if (!u.ok()) return Fail(u.err->error());
  return OkStatus();
}

Status keepNow(const Context& ctx, const std::string& folder, const std::string& ref) {
  const Snap snap = TRY(snapshotOf(ctx, folder));
  return keepPoint(ctx, snap, ref);
}

Result<std::optional<std::string>> refTree(const Context& ctx, const std::string& folder,
                                           const std::string& ref) {
  Output o = TRY(answered(gitRun(ctx, folder, {"rev-parse", "--verify", "--quiet", ref + "^{tree}"})));
  // With --quiet a missing ref is a plain non-zero exit, which is an answer and not an error.
  if (!o.ok()) return std::nullopt;
  return std::optional(trimSpace(o.out));
}

Result<Since> changedSince(const Context& ctx, const std::string& folder, const std::string& ref) {
  const std::string top = TRY(repoTop(ctx, folder));
  std::optional<std::string> from = TRY(refTree(ctx, top, ref));
  // A missing point is no error here: exists stays false and files empty.
  if (!from) return Since{};
  Since s{.exists = true};
  const Snap now = TRY(snapshotOf(ctx, folder));
  s.files = TRY(changes(ctx, top, *from, now.tree));
  return s;
}

Status restoreFiles(const Context& ctx, const std::string& folder, const std::string& ref) {
  const std::string top = TRY(repoTop(ctx, folder));
  std::optional<std::string> point = TRY(refTree(ctx, top, ref));
  if (!point) return Fail(Error(std::string(kNoPoint)));
  const Snap now = TRY(snapshotOf(ctx, folder));
  // Only the name is used: git makes the private index itself. It lies in a
  // private folder, so no one else can put a file there first.
  const std::string dir = TRY(MakePrivateTempDir("varnel-index-"));
  ScopeGuard remove_dir([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const EnvList env = {"GIT_INDEX_FILE=" + (std::filesystem::path(dir) / "index").string()};
  // The private index first holds the present state, untracked files included, so the next
  // read-tree knows which files to remove.
  if (Output o = privateGit(ctx, top, env, {"read-tree", now.tree}); !o.ok()) return Fail(o.err->error());
  // Updates the files on disk: those not in the point go, changed or missing ones are rewritten.
  if (Output o = privateGit(ctx, top, env, {"read-tree", "--reset", "-u", *point}); !o.ok()) {
    return Fail(o.err->error());
  }
  // The person's index follows HEAD, so none of the put-back changes shows
  // as staged.
  const bool born = TRY(gitAsk(ctx, top, {"rev-parse", "--verify", "--quiet", "HEAD"}));
  Output o = born ? gitRun(ctx, top, {"reset", "--quiet"}) : gitRun(ctx, top, {"read-tree", "--empty"});
  if (!o.ok()) return Fail(o.err->error());
  return OkStatus();
}

}  // namespace varnel::git
