/*
 * Renames the branch of a worktree by driving git update-ref transactions over pipes. renameBranch
 * checks that the rename is allowed, picks a free name and calls moveBranch, which prepares one
 * transaction for HEAD and a second for the two branch refs, or falls back to moveBranchOlderGit
 * when git does not know the command. A prepared RefTx keeps its refs locked until it is ended,
 * closed or destroyed, so the order of these steps matters. Failures of moveBranch that carry
 * kKeepsName are final; others are tried again a few times.
 */
#include "internal/git/rename.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"

namespace varnel::git {

// Cause of each refusal, so renameBranch can tell by Is that another attempt is pointless.
const Error kKeepsName = Error::Sentinel("the branch keeps its name");

namespace {

constexpr size_t kReadChunk = 4096;
// Five attempts with four waits of 150 ms between them sleep about 600 ms at most.
constexpr int kAttempts = 5;
constexpr int kNames = 100;
constexpr Duration kBetweenAttempts = milliseconds(150);
// --no-deref makes updates act on the named ref itself, not on what a symbolic ref points to.
const std::vector<std::string> kUpdateRef = {"update-ref", "--no-deref", "--stdin"};

Error refusal(std::string_view what, const std::string& name) {
  return Error::WithCause(fmt::format("{}: {}", kKeepsName.message(), fmt::format(fmt::runtime(what), name)),
                          kKeepsName);
}

Result<bool> onBranch(const Context& ctx, const std::string& dir, const std::string& branch) {
  // A detached HEAD makes symbolic-ref exit non-zero, which counts as not on the branch.
  Output o = TRY(answered(gitRun(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"})));
  return o.ok() && trimSpace(o.out) == branch;
}

Result<std::string> commitOf(const Context& ctx, const std::string& dir, const std::string& branch) {
  Output o = gitRun(ctx, dir, {"rev-parse", "--verify", "--quiet", std::string(kHeads) + branch});
  if (!o.ok()) return Fail(o.err->error());
  return trimSpace(o.out);
}

void renameSection(const Context& ctx, const std::string& dir, const std::string& old_name,
                   const std::string& new_name) {
  // A branch without settings has no section to move.
  (void)gitRun(ctx, dir, {"config", "--rename-section", "branch." + old_name, "branch." + new_name});
}

// Ends a transaction that is given up on; its own failure adds nothing.
void giveUp(const std::unique_ptr<RefTx>& tx) { (void)tx->end("abort"); }

}  // namespace

// Takes the next line from buf_ and reads more only when no full line is there; bytes after the
// newline stay for the next call. The end of the output is an error, since no answer can follow.
Result<std::string> RefTx::readLine() {
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char chunk[kReadChunk];
    ssize_t n = ::read(proc_->StdoutFd(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read: {}", std::strerror(errno));
    if (n == 0) return Fail(Error("git ended the transaction"));
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

Status RefTx::say(const std::string& command, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  TRY(proc_->WriteStdin(text));
  const std::string ok = command + ": ok";
  // Other answers are skipped: after start and prepare, "start: ok" is passed over and "prepare:
  // ok" ends the wait. If git exits instead, readLine fails.
  for (;;) {
    std::string line = TRY(readLine());
    if (trimSpace(line) == ok) return OkStatus();
  }
}

// Commits or aborts, then closes the process in either case, as one RefTx is one transaction.
Status RefTx::end(const std::string& how) {
  Status said = say(how, {how});
  if (!said) return close(said.error());
  return close();
}

Status RefTx::close(std::optional<Error> failure) {
  // A second call does nothing and returns ok, so the destructor may follow end.
  if (closed_) return OkStatus();
  closed_ = true;
  // Git reads until its input ends, so it must be closed before the wait.
  proc_->CloseStdin();
  Result<ExitStatus> st = proc_->Wait();
  if (!failure && st && st->Ok()) return OkStatus();
  Error why = failure ? *failure : st ? Error(st->String()) : st.error();
  return Fail(
      GitError{.args = kUpdateRef, .err = std::move(why), .stderr_text = trimSpace(proc_->ErrorTail())}
          .error());
}

RefTx::~RefTx() {
  // A transaction never closed is aborted by git when its input ends.
  (void)close();
}

// Returns a transaction that is prepared but not committed: its refs are locked and checked, yet
// unchanged, until end is called. An empty git_dir lets git find the repository from folder.
Result<std::unique_ptr<RefTx>> prepareRefs(const Context& ctx, const std::string& folder,
                                           const std::string& git_dir,
                                           const std::vector<std::string>& lines) {
  std::vector<std::string> args;
  if (!git_dir.empty()) args.push_back("--git-dir=" + git_dir);
  args.insert(args.end(), kUpdateRef.begin(), kUpdateRef.end());
  Command c = gitCommand(ctx, folder, {}, std::move(args));
  ProcessOptions opts{.argv = c.argv, .env = c.env, .dir = c.dir, .group = ProcessGroup::kNewGroup};
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.cancel_grace = kWaitDelay;
  opts.wait_delay = kWaitDelay;
  Result<std::unique_ptr<Process>> p = Process::Start(ctx, std::move(opts));
  if (!p) return Fail(GitError{.args = kUpdateRef, .err = p.error()}.error());
  auto tx = std::make_unique<RefTx>(std::move(*p));
  std::vector<std::string> all = {"start"};
  all.insert(all.end(), lines.begin(), lines.end());
  all.push_back("prepare");
  // Closing here collects git's error text; moveBranch searches the resulting message for an
  // unknown command.
  if (Status said = tx->say("prepare", all); !said) return Fail(tx->close(said.error()).error());
  return tx;
}

Result<bool> pushed(const Context& ctx, const std::string& folder, const std::string& branch) {
  Output remote = TRY(answered(gitRun(ctx, folder, {"config", "--get", "branch." + branch + ".remote"})));
  if (remote.ok() && !trimSpace(remote.out).empty()) return true;
  Output refs = TRY(answered(gitRun(ctx, folder, {"for-each-ref", "--format=%(refname)", "refs/remotes/"})));
  if (!refs.ok()) return false;
  for (const std::string& l : splitOn(refs.out)) {
    // Matches the end only, so refs/remotes/origin/team/fix also counts for fix; in doubt the
    // branch keeps its name.
    if (trimSpace(l).ends_with("/" + branch)) return true;
  }
  return false;
}

Status moveBranch(const Context& ctx, const std::string& dir, const std::string& old_name,
                  const std::string& new_name) {
  Output common_out = gitRun(ctx, dir, {"rev-parse", "--git-common-dir"});
  if (!common_out.ok()) return Fail(common_out.err->error());
  std::filesystem::path common = trimSpace(common_out.out);
  if (common.is_relative()) common = std::filesystem::path(dir) / common;
  const std::string old_ref = std::string(kHeads) + old_name, new_ref = std::string(kHeads) + new_name;
  Output main =
      TRY(answered(gitRun(ctx, dir, {"--git-dir=" + common.string(), "symbolic-ref", "--quiet", "HEAD"})));
  // Deleting the branch would leave the main folder's HEAD on a ref that is gone.
  if (main.ok() && trimSpace(main.out) == old_ref) {
    return Fail(refusal("the repository's main folder is on {} too", old_name));
  }
  // Transaction A holds the worktree's HEAD while the branch moves.
  Result<std::unique_ptr<RefTx>> a =
      prepareRefs(ctx, dir, "", {"symref-update HEAD " + new_ref + " ref " + old_ref});
  if (!a) {
    if (a.error().message().find("unknown command") != std::string::npos) {
      return moveBranchOlderGit(ctx, dir, old_name, new_name, common.string());
    }
    return Fail(a.error());
  }
  Status moved = [&]() -> Status {
    // Both lines of B name this commit, so if the branch moves after the read, the delete fails
    // and B changes nothing.
    const std::string commit = TRY(commitOf(ctx, dir, old_name));
    std::unique_ptr<RefTx> b = TRY(prepareRefs(
        ctx, dir, common.string(), {"create " + new_ref + " " + commit, "delete " + old_ref + " " + commit}));
    return b->end("commit");
  }();
  if (!moved) {
    // HEAD has not changed yet, so aborting A leaves the worktree on its old branch.
    giveUp(*a);
    return moved;
  }
  // B is committed and the old branch gone, so HEAD must follow even if ctx has ended; hence the
  // direct symbolic-ref without cancel.
  if (!(*a)->end("commit")) {
    const Context detached = WithoutCancel(ctx);
    Output o = gitRun(detached, dir, {"symbolic-ref", "HEAD", new_ref});
    if (!o.ok()) return Fail(o.err->error());
  }
  renameSection(ctx, dir, old_name, new_name);
  return OkStatus();
}

Status moveBranchOlderGit(const Context& ctx, const std::string& dir, const std::string& old_name,
                          const std::string& new_name, const std::string& common_dir) {
  const std::string old_ref = std::string(kHeads) + old_name, new_ref = std::string(kHeads) + new_name;
  // Locks the old branch first, so the commit read next cannot go stale before the new branch is
  // made from it.
  std::unique_ptr<RefTx> d = TRY(prepareRefs(ctx, dir, common_dir, {"delete " + old_ref}));
  Result<std::string> commit = commitOf(ctx, dir, old_name);
  if (!commit) {
    giveUp(d);
    return Fail(commit.error());
  }
  Result<std::unique_ptr<RefTx>> c = prepareRefs(ctx, dir, common_dir, {"create " + new_ref + " " + *commit});
  if (!c) {
    giveUp(d);
    return Fail(c.error());
  }
  Output head = gitRun(ctx, dir, {"symbolic-ref", "--quiet", "HEAD"});
  // Git that did not run is an error worth another attempt; a HEAD elsewhere is a refusal and
  // final.
  if (!head.ran()) {
    giveUp(*c);
    giveUp(d);
    return Fail(head.err->err);
  }
  if (!head.ok() || trimSpace(head.out) != old_ref) {
    giveUp(*c);
    giveUp(d);
    return Fail(refusal("the worktree is not on {}", old_name));
  }
  // HEAD moves while both transactions are only prepared; for a moment it names a branch that does
  // not exist yet.
  if (Output o = gitRun(ctx, dir, {"symbolic-ref", "HEAD", new_ref}); !o.ok()) {
    giveUp(*c);
    giveUp(d);
    return Fail(o.err->error());
  }
  // The create goes before the delete, so the commit is never without a branch.
  if (Status committed = (*c)->end("commit"); !committed) {
    const Context detached = WithoutCancel(ctx);
    (void)gitRun(detached, dir,
                 {"symbolic-ref", "HEAD", old_ref});  // back where it was; the failure is the news
    giveUp(d);
    return committed;
  }
  // Should the delete fail, the old branch merely stays beside the new one.
  (void)d->end("commit");
  renameSection(ctx, dir, old_name, new_name);
  return OkStatus();
}

Result<std::string> renameBranch(const Context& ctx, const std::string& dir, const std::string& current,
                                 const std::string& wanted, const Clock& clock) {
  if (current == wanted) return wanted;
  if (!TRY(onBranch(ctx, dir, current))) return Fail(refusal("the worktree is not on {}", current));
  if (TRY(pushed(ctx, dir, current))) return Fail(refusal("{} was pushed", current));
  if (!TRY(gitAsk(ctx, dir, {"check-ref-format", "--branch", wanted}))) {
    return Failf("{} is not a branch name git accepts", Quote(wanted));
  }
  std::string free;
  // With fix taken, fix-2 is tried, then on to fix-100; the loop stops at the first name that does
  // not resolve.
  for (int i = 1; i <= kNames && free.empty(); ++i) {
    std::string name = i == 1 ? wanted : fmt::format("{}-{}", wanted, i);
    if (!TRY(gitAsk(ctx, dir, {"rev-parse", "--verify", "--quiet", std::string(kHeads) + name}))) free = name;
  }
  if (free.empty()) return Failf("no free branch name like {}", wanted);
  Error last = Error("no attempt was made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      if (!clock.Sleep(ctx, kBetweenAttempts)) return Fail(ctx.Err().error());
      // If the worktree has left the branch meanwhile, no more attempts are made and the last
      // error is reported.
      if (!TRY(onBranch(ctx, dir, current))) break;
    }
    Status moved = moveBranch(ctx, dir, current, free);
    if (moved) return free;
    if (Is(moved.error(), kKeepsName)) return Fail(moved.error());
    last = moved.error();
  }
  return Failf("the branch could not be renamed: {}", lastLine(last.message()));
}

}  // namespace varnel::git
