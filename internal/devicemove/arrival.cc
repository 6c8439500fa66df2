/*
 * Turns an unpacked handoff into worktrees, files and a work folder on this device, and can take
 * them away again. arriveRepo handles one repository at a time: it fetches the commits, settles
 * the branch, adds the worktree, stages the patch and lets placeFiles put the remaining files over
 * the checkout. It writes into the caller's arrival record as it goes, and undoArrival later walks
 * that record, so a new kind of change needs both a note and an undo step. workDirFor and
 * arrivalPairs use the places' worktree folders to work out where the conversation continues and
 * how its old paths map to new ones.
 */
#include "internal/devicemove/arrival.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/reason.h"
#include "internal/base/scope.h"
#include "internal/devicemove/conversation.h"
#include "internal/devicemove/pack.h"
#include "internal/git/branches.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/git/worktree.h"

namespace varnel::devicemove {
namespace {

// These texts are passed through fmt::runtime, so the compiler does not match placeholders to
// arguments. Changing the number or order of the braces means changing the calls too.
constexpr std::string_view kNotTakenIn = "The commits of {} could not be taken in: {}";
constexpr std::string_view kNoCommit =
    "The commit {} of {} is not on this device (was it force-pushed away?), so nothing was made.";
constexpr std::string_view kBranchAhead =
    "The branch {} of {} on this device has commits the session does not have. Rename or delete it here, then "
    "try again.";
constexpr std::string_view kNotMovedOn = "The branch {} of {} could not be moved on: {}";
constexpr std::string_view kSameCommit =
    "{} is checked out in another folder on {} at the same commit: the session goes on there at that commit, not "
    "on the branch.";
constexpr std::string_view kOtherCommit =
    "The branch {} of {} is checked out on {} at another commit. Switch that checkout to another branch (or bring "
    "it to the same commit), then try again.";
constexpr std::string_view kNoWorktree = "The worktree of {} could not be made: {}";
constexpr std::string_view kNotStaged = "What was staged in {} could not be staged here: {}";
constexpr std::string_view kFilesNotPlaced = "The files of {} could not be put in place: {}";
constexpr std::string_view kDidNotCome = "{} did not come as it should";

// The error number is an argument because it has two sources: errno right after a system call, and
// the value that UniqueFd's Close returns.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

Status makeSessionFolder(const std::string& dir) {
  const std::string parent = parentOf(dir, 1);
  if (!parent.empty()) TRY(MakeDirs(parent, 0755));
  // Plain mkdir fails when the path exists, which is what makes an old session folder an error
  // instead of something to be reused and later deleted by the undo.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return Failf("{} could not be made here: {}", dir, firstLine(std::strerror(errno)));
  }
  return OkStatus();
}

// The index keeps the repositories of one thread apart, with refs ending in /0, /1 and so on.
std::string handoffRef(const std::string& thread_id, size_t i) {
  return fmt::format("refs/varnel/handoff/{}/{}", git::safeName(thread_id), i);
}

void undoArrival(const Context& ctx, const arrival& a, const std::function<void(const arrival&)>& forget) {
  ScopedContext undo(WithTimeout(WithoutCancel(ctx), git::kUndoLimit));
  if (!a.dir.empty() && forget) forget(a);
  // Worktrees go before refs, so that a branch is not moved or deleted while the worktree made for
  // it still has it checked out. Results are ignored: an entry may name something that was noted
  // but never made, and the remaining steps must still run.
  for (const auto& w : a.worktrees) {
    (void)git::gitRun(undo, w.clone, git::guestGit(w.dir, {"worktree", "remove", "--force", w.dir}));
  }
  // The last argument is the value git must find before it changes the ref. If a branch was moved
  // from A to B and has since gained commit C, the request to go from B back to A is refused and C
  // stays.
  for (const auto& r : a.refs) {
    if (r.old.empty()) {
      (void)git::gitRun(undo, r.clone, {"update-ref", "-d", r.ref, r.at});
    } else {
      (void)git::gitRun(undo, r.clone, {"update-ref", r.ref, r.old, r.at});
    }
  }
  if (!a.session.empty()) removeAll(a.session);
  if (!a.conv.empty()) removeAll(a.conv);
}

Status copyInto(const ConfinedRoot& dest, const std::string& name, const std::string& source, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last part of the source path is a link, so a link's
  // target is never copied as if it were the file.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return Fail(sysError("open", source, errno));
  UniqueFd out = TRY(dest.Create(name, mode));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError("read", source, errno));
    if (n == 0) break;
    // A write may take fewer bytes than asked. With n = 65536 and a first write of 40000, the next
    // one sends the 25536 bytes that start at buf + 40000.
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(out.get(), buf + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(sysError("write", name, errno));
      at += w;
    }
  }
  // The mode given at creation is cut by the process's umask, while fchmod applies it in full.
  if (::fchmod(out.get(), mode) != 0) return Fail(sysError("chmod", name, errno));
  // Some file systems report a failed write only at close, so the result counts as part of the
  // copy.
  if (const int err = out.Close(); err != 0) return Fail(sysError("close", name, err));
  return OkStatus();
}

Status placeFiles(const std::string& dest, const std::string& source, const std::vector<std::string>& files,
                  const std::vector<std::string>& deleted, const std::set<std::string>& acceptable,
                  std::string_view prefix, bool check_agent) {
  ConfinedRoot root = TRY(ConfinedRoot::Open(dest));
  // Deletions come first so that a new file can take a removed path's place: with "lib" deleted
  // and "lib/x" sent, the old file lib has to go before a folder lib can be made. A refusal
  // part-way leaves the earlier changes in place.
  for (const auto& name : deleted) {
    if (!cleanRel(name)) return Failf(fmt::runtime(kDidNotCome), name);
    TRY(root.Remove(name));
  }
  for (const auto& name : files) {
    if (!acceptable.contains(std::string(prefix) + name) || !cleanRel(name) ||
        (check_agent && agentFile(name.substr(0, name.find('/'))))) {
      return Failf(fmt::runtime(kDidNotCome), name);
    }
    const std::string from = source + "/" + name;
    struct stat st {};
    // lstat looks at the entry itself, so a link is recreated as a link below and its target is
    // not consulted.
    if (::lstat(from.c_str(), &st) != 0) return Fail(sysError("read", from, errno));
    TRY(root.MakeParents(name, 0755));
    // Clears whatever stands at the name, even a folder or a link, since copyInto creates its file
    // exclusively and would fail on an existing one.
    TRY(root.Remove(name));
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return Fail(sysError("read the link", from, errno));
      // readlink adds no terminator and returns the length, so the buffer is cut to exactly the
      // target.
      target.resize(static_cast<size_t>(n));
      TRY(root.Symlink(name, target));
    } else {
      TRY(copyInto(root, name, from, (st.st_mode & 0111) ? 0755 : 0644));
    }
  }
  return OkStatus();
}

Status arriveRepo(const Context& ctx, ArrivalHost& host, const std::string& thread_id, size_t i,
                  placeRepo& place, const std::string& unpacked, arrival& a, const std::string& to_name) {
  const manifestRepo& man = place.man;
  const std::string& name = place.name;
  const std::string& clone = place.clone;
  const std::string& head = man.head;
  place.branch = man.branch;
  // The prefix of this repository's part of the package; the bundle, patch and files names are
  // appended to it directly.
  const std::string spool = unpacked + "/" + repoEntry(i, "");

  // Declared outside the block so that the temporary ref lives until the function returns. It
  // keeps the fetched commits reachable until the branch or worktree holds them, and every return
  // drops it.
  std::optional<ScopeGuard<std::function<void()>>> drop_ref;
  if (man.bundle) {
    const std::string ref = handoffRef(thread_id, i);
    // The plus sign lets the fetch overwrite a ref of the same name left by an earlier attempt.
    git::Output got = git::gitRun(
        ctx, clone, {"fetch", "--quiet", "--no-tags", spool + std::string(kBundleName), "+HEAD:" + ref});
    if (!got.ok()) return Failf(fmt::runtime(kNotTakenIn), name, git::gitSays(*got.err));
    drop_ref.emplace([&ctx, clone, ref] {
      ScopedContext undo(WithTimeout(WithoutCancel(ctx), git::kUndoLimit));
      (void)git::gitRun(undo, clone, {"update-ref", "-d", ref});
    });
  }
  // Asked with or without a bundle: the commit may be expected in the clone already, and this
  // stops before any branch or worktree is made.
  if (!TRY(git::gitAsk(ctx, clone, {"cat-file", "-e", head + "^{commit}"}))) {
    return Failf(fmt::runtime(kNoCommit), head.substr(0, 12), name);
  }
  const std::string parent = parentOf(place.dir, 1);
  if (!parent.empty()) TRY(MakeDirs(parent, 0755));

  const std::string device = to_name.empty() ? "this device" : to_name;
  git::NewBranch made = git::NewBranch::kNo;
  std::vector<std::string> args;
  if (place.branch.empty()) {
    args = {"--quiet", "--detach", place.dir, head};
  } else {
    const std::string ref = std::string(git::kHeads) + place.branch;
    git::Output tip = TRY(git::answered(
        git::gitRun(ctx, clone, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref})));
    if (!tip.ok()) {
      // An empty old value marks the branch as new, so the undo deletes it instead of setting it
      // back.
      a.refs.push_back({clone, ref, head, ""});
      made = git::NewBranch::kYes;
      args = {"--quiet", "--no-track", "-b", place.branch, place.dir, head};
    } else if (const std::string at = git::trimSpace(tip.out);
               !TRY(git::checkedOutAnywhere(ctx, clone)).contains(place.branch)) {
      // The branch may only move forward. If it stands at A and head is C on top of A, it moves;
      // if it has its own commit D on A, then D is no ancestor of C and the handoff stops, because
      // moving would leave D off the branch. When both are equal there is nothing to ask.
      if (at != head && !TRY(git::gitAsk(ctx, clone, {"merge-base", "--is-ancestor", at, head}))) {
        return Failf(fmt::runtime(kBranchAhead), place.branch, name);
      }
      a.refs.push_back({clone, ref, head, at});
      // Passing the old value makes git refuse if the branch has moved since it was read above.
      git::Output moved = git::gitRun(ctx, clone, {"update-ref", ref, head, at});
      if (!moved.ok()) return Failf(fmt::runtime(kNotMovedOn), place.branch, name, git::gitSays(*moved.err));
      args = {"--quiet", place.dir, place.branch};
    } else if (at == head) {
      // Git does not normally check out one branch in two worktrees, so this one is detached at
      // the same commit. Clearing place.branch tells the caller and worktreeAdd so.
      host.progress(fmt::format(fmt::runtime(kSameCommit), place.branch, device));
      place.branch.clear();
      args = {"--quiet", "--detach", place.dir, head};
    } else {
      // Moving a branch under another checkout would make that checkout's files appear changed, so
      // the user has to settle it.
      return Failf(fmt::runtime(kOtherCommit), place.branch, name, device);
    }
  }
  a.worktrees.push_back({clone, place.dir});
  auto added = git::worktreeAdd(ctx, clone, name, place.dir, place.branch, head, made, std::move(args));
  if (!added) return Failf(fmt::runtime(kNoWorktree), name, git::gitReason(added.error()));
  if (!added->note.empty()) host.progress(added->note);

  if (man.staged) {
    // With --cached the patch changes only the index; the working files come from placeFiles
    // below.
    git::Output applied = git::gitRun(
        ctx, place.dir,
        {"apply", "--cached", "--binary", "--whitespace=nowarn", spool + std::string(kStagedName)});
    if (!applied.ok()) return Failf(fmt::runtime(kNotStaged), name, git::gitSays(*applied.err));
  }
  std::set<std::string> acceptable;
  for (const auto& f : man.files) acceptable.insert(std::string(kFilesDir) + f);
  // check_agent is false, so a repository's own agent files are accepted; names must still pass
  // cleanRel.
  if (auto st = placeFiles(place.dir, spool + "files", man.files, man.deleted, acceptable, kFilesDir, false);
      !st) {
    return Failf(fmt::runtime(kFilesNotPlaced), name, st.error().message());
  }
  // Returns nothing, so trouble with submodules does not fail the arrival.
  host.submodules(ctx, place.dir);
  return OkStatus();
}

std::string workDirFor(bool project, bool one, const std::vector<placeRepo>& places,
                       const std::string& session, const std::string& sub) {
  // A project ignores `sub`. Anything but exactly one place falls back to the session folder,
  // which also keeps places[0] from being read when the list is empty.
  if (project) return one && places.size() == 1 ? places[0].dir : session;
  if (places.empty()) return "";
  const std::string& top = places[0].dir;
  if (sub.empty() || !cleanRel(sub)) return top;
  // The sub-folder only when it really lies inside the worktree: a link in
  // the package's files cannot send the session elsewhere.
  const auto real_top = git::realPath(top);
  const auto real = git::realPath(top + "/" + sub);
  struct stat st {};
  if (!real_top || !real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !git::inside(*real, *real_top)) {
    return top;
  }
  // The path is returned as spelled, not resolved, so it keeps the same prefix as the worktree
  // folder in arrivalPairs.
  return top + "/" + sub;
}

std::vector<Pair> arrivalPairs(const manifest& man, const std::string& work_dir,
                               const std::vector<placeRepo>& places, const std::string& session,
                               const std::string& workspace) {
  std::vector<Pair> pairs{{man.from_dir, work_dir}};
  // Repositories and places are matched by index, so both lists must be in the same order; the
  // loop ends with the shorter one.
  for (size_t i = 0; i < man.repos.size() && i < places.size(); ++i) {
    pairs.push_back({man.repos[i].path, places[i].dir});
  }
  if (!man.session.empty() && !session.empty()) {
    pairs.push_back({man.session, session});
    // Two levels up from /Users/a/ws/.sessions/x is /Users/a/ws, the sender's workspace.
    pairs.push_back({parentOf(man.session, 2), workspace});
  }
  return pairs;
}

}  // namespace varnel::devicemove
