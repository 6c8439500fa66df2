/*
 * Lists a checkout's branches and moves it to another or a new one, turning each git result into a
 * sentence for people. A switch reads HEAD and the status first, then goes through the refusals,
 * and only then makes a ref or touches files. Success is judged by reading HEAD again, not by
 * git's exit status alone, because a hook can fail after the move or undo it. When the move fails,
 * the status from before is compared with a fresh one to tell what changed. Nothing is kept in
 * memory between calls, so the checks hold only while nothing else moves the checkout.
 */
#include "internal/git/checkout.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/git/branches.h"
#include "internal/git/filters.h"
#include "internal/git/snapshot.h"

namespace varnel::git {

// moveCheckout attaches this as the cause of its error, and switchFailed finds it with Is. The
// wording can change freely, but the cause must stay attached.
const Error kMovedElsewhere = Error::Sentinel("the switch did not stay");

namespace {

// Bounds the reads that must still work once the caller's context has ended. In readHead both git
// commands share one such limit.
constexpr Duration kOwnLimit = seconds(20);
constexpr size_t kMaxLocal = 200;
constexpr size_t kNamed = 10;

constexpr std::string_view kNoRepo = "This folder is not in a git repository, so it has no branches.";
constexpr std::string_view kUnreadable = "The branches could not be read: ";
constexpr std::string_view kSayWhich = "Say which branch to switch to.";
// Texts with braces are formatted through fmt::runtime, so the compiler does not check them. The
// number and order of the braces must match the arguments at each use, or fmt throws while
// running.
constexpr std::string_view kNotMade = "The branch {} could not be made: {}";
constexpr std::string_view kHeldToMake = "{} is checked out in {}, so it cannot be made here.";
constexpr std::string_view kHeldToSwitch = "{} is checked out in {}, so it cannot be switched to here.";
constexpr std::string_view kBadName = "{} is not a branch name git accepts. Pick another.";
constexpr std::string_view kNoSuchBranch = "There is no branch {} here.";
constexpr std::string_view kOnButNote = "{} is on {}, but {}";
// This and the two hook texts below start in lower case and have no full stop, because they are
// set inside another sentence.
constexpr std::string_view kMoved =
    "after the switch to {}, the repository's post-checkout hook left it on {}";
constexpr std::string_view kHookStopped =
    "the repository's post-checkout hook did not end in time and was stopped (it may still be running)";
constexpr std::string_view kHookFailed = "the repository's post-checkout hook failed: ";
constexpr std::string_view kDidNotStay = "The switch did not stay: {}.";
constexpr std::string_view kClash =
    "Files you changed or keep out of git clash with {} ({}), so git did not switch. {}";
constexpr std::string_view kTooLong =
    "The switch to {} took longer than the time allowed, so git was stopped.";
constexpr std::string_view kDidNotWork = "The switch to {} did not work: {}.";
// The leading space matters: this and the next two texts are appended straight after a finished
// sentence.
constexpr std::string_view kNowOn = " The checkout is on {}.";
constexpr std::string_view kStillThere = " The new branch {} was made and is still there.";
constexpr std::string_view kPartway =
    " Git stopped partway: {} paths differ from before ({}); see git status there. Varnel changed nothing else.";
constexpr std::string_view kStash = "Commit or stash them first.";
constexpr std::string_view kAllIgnored =
    "git ignores them, so git stash does not take them: move {} away first.";
constexpr std::string_view kSomeIgnored =
    "Commit or stash the others first, and move {} away (git ignores them, so git stash does not take them).";

// Going through findName keeps one rule for letter case, so a name that the lookup finds also
// counts as equal here.
bool foldEqual(const std::string& a, const std::string& b) { return findName({a}, b).has_value(); }

// A ref outside refs/heads/ comes back whole, so it cannot be mistaken for a branch of the same
// short name.
std::string withoutHeads(const std::string& ref) {
  return ref.starts_with(kHeads) ? ref.substr(kHeads.size()) : ref;
}

// The branch of `elsewhere` equal to `branch` but for case, with its folder.
std::optional<std::pair<std::string, std::string>> heldElsewhere(
    const std::optional<std::map<std::string, std::string>>& elsewhere, const std::string& branch) {
  if (!elsewhere) return std::nullopt;
  for (const auto& [name, folder] : *elsewhere) {
    // Returns the name as the other worktree has it, so a message about Elsewhere says elsewhere
    // if that is the spelling there.
    if (foldEqual(name, branch)) return std::make_pair(name, folder);
  }
  return std::nullopt;
}

// The name checks of a new branch: the product's rule and git's, no clash
// with a local or origin branch, not held by another worktree.
Status canMake(const Context& ctx, const std::string& top, const std::string& repo,
               const std::string& branch) {
  // The order decides which reason people see: a branch that exists and is also held elsewhere is
  // reported as existing. Being held is a question of its own, since a worktree can be on a branch
  // that has no commit and so no ref.
  TRY(checkStartBranch(ctx, top, branch));
  TRY(branchTaken(ctx, top, repo, branch));
  if (auto held = heldElsewhere(TRY(checkedOutElsewhere(ctx, top)), branch)) {
    return Failf(fmt::runtime(kHeldToMake), branch, held->second);
  }
  return OkStatus();
}

}  // namespace

Result<Branches> branches(const Context& ctx, const std::string& folder) {
  if (Result<std::string> top = repoTop(ctx, folder); !top) return Fail(noRepoError(top.error(), kNoRepo));
  Output dir = gitRun(ctx, folder, {"rev-parse", "--git-dir"});
  if (!dir.ok()) return Fail(Error(std::string(kUnreadable) + lastLine(dir.err->text())));
  Branches b;
  b.current = TRY(branchOf(ctx, folder));
  b.local = TRY(refNames(ctx, folder, kHeads, Order::kNewestFirst));
  // The list is sorted newest first, so cutting the tail drops the oldest branches.
  if (b.local.size() > kMaxLocal) b.local.resize(kMaxLocal);
  // A snapshot or diff git refused leaves the count at 0; one that never
  // ran is no count at all.
  Result<Snap> snap = snapshotOf(ctx, folder);
  // `files` belongs to the whole if chain, which is why the last branch can still read its error.
  // TRY inside the condition leaves the function when HEAD cannot be asked for.
  if (!snap) {
    if (std::optional<Error> e = unanswered(snap.error())) return Fail(*e);
  } else if (auto files = changes(ctx, folder, TRY(head(ctx, folder)), snap->tree)) {
    b.changed = static_cast<int64_t>(files->size());
  } else if (std::optional<Error> e = unanswered(files.error())) {
    return Fail(*e);
  }
  // Without an origin, or with no default recorded for it, git answers with a failure and the base
  // stays empty. Only a git that never ran ends the call here.
  Output base =
      TRY(answered(gitRun(ctx, folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})));
  if (base.ok()) {
    b.base = trimSpace(base.out);
    // The short form is origin/main, and dropping its first 7 characters leaves main. Only the
    // front is cut, so origin/release/2 becomes release/2.
    if (b.base.starts_with("origin/")) b.base.erase(0, 7);
  }
  return b;
}

// The two fields together tell the state: both set is a normal branch, a ref without a commit is a
// branch not yet born, and a commit without a ref is a detached head.
Result<Head> readHead(const Context& ctx, const std::string& top) {
  ScopedContext own(WithTimeout(WithoutCancel(ctx), kOwnLimit));
  Head h;
  // symbolic-ref fails quietly on a detached head, so a refusal is an answer here and leaves the
  // ref empty.
  Output ref = TRY(answered(gitRun(own, top, {"symbolic-ref", "--quiet", "HEAD"})));
  if (ref.ok()) h.ref = trimSpace(ref.out);
  Output commit = TRY(answered(gitRun(own, top, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"})));
  if (commit.ok()) h.commit = trimSpace(commit.out);
  return h;
}

std::string headName(const Head& head) {
  if (!head.ref.empty()) return withoutHeads(head.ref);
  return "commit " + head.commit.substr(0, 12);
}

// Gives an empty string for a plain success, a note when the move happened but the hook did not
// end well, and a failure otherwise. `branch` must be spelled exactly as its ref, because HEAD is
// compared letter by letter.
std::expected<std::string, Failure> moveCheckout(const Context& ctx, const std::string& top,
                                                 const std::string& branch) {
  // Without --no-guess git could make a local branch from one of origin's. Without
  // --no-overwrite-ignore it would silently replace ignored files that the target branch tracks.
  Output o = gitRun(ctx, top, {"switch", "--quiet", "--no-guess", "--no-overwrite-ignore", branch});
  // A switch that never started changed nothing; one stopped by the
  // context's end is told as too slow, below.
  if (!o.ran() && !ctx.Done()) return std::unexpected(Failure(o.err->err));
  // Read even after a failure, because the exit status of a switch includes that of the
  // post-checkout hook and does not tell whether HEAD moved.
  Result<Head> read = readHead(ctx, top);
  if (!read) return std::unexpected(Failure(read.error()));
  const Head& now = *read;
  const bool on = now.ref == std::string(kHeads) + branch;
  if (o.ok() && on) return std::string();
  if (o.ok()) {
    return std::unexpected(
        Failure(Error::WithCause(fmt::format(fmt::runtime(kMoved), branch, headName(now)), kMovedElsewhere)));
  }
  // The switch happened and only the post-checkout hook failed or was
  // stopped: a success with a note.
  if (on) {
    if (ctx.Done()) return std::string(kHookStopped);
    return std::string(kHookFailed) + gitReason(*o.err);
  }
  return std::unexpected(Failure(*o.err));
}

// The first matching reason wins: a move that was undone, then clashing files, then running out of
// time, then git's own words. `made` must be true only when the branch's ref was really written,
// since the text promises that it is still there.
Error switchFailed(const Context& ctx, const std::string& top, const std::string& branch, bool made,
                   const std::optional<std::vector<std::string>>& before, const Failure& err) {
  std::string text;
  const bool moved = Is(err.err, kMovedElsewhere);
  const std::vector<std::string> clash = moved ? std::vector<std::string>{} : overwritten(err);
  if (moved) {
    text = fmt::format(fmt::runtime(kDidNotStay), err.err.message());
  } else if (!clash.empty()) {
    text = fmt::format(fmt::runtime(kClash), branch, nameSome(clash), clashAdvice(ctx, top, clash));
  } else if (ctx.Done()) {
    text = fmt::format(fmt::runtime(kTooLong), branch);
  } else {
    std::string why = gitReason(err);
    // The sentence brings its own full stop, so one from git would be doubled.
    if (why.ends_with(".")) why.pop_back();
    text = fmt::format(fmt::runtime(kDidNotWork), branch, why);
  }
  // If HEAD cannot be read, this sentence is left out and the rest still stands.
  if (Result<Head> now = readHead(ctx, top)) text += fmt::format(fmt::runtime(kNowOn), headName(*now));
  if (made) text += fmt::format(fmt::runtime(kStillThere), branch);
  // An undone move changes files as a finished switch does, and a clash stops git before it
  // writes, so neither is told as stopping partway. An unknown status on either side also makes no
  // claim.
  if (!moved && clash.empty()) {
    if (auto differ = statusDiffer(before, statusLines(ctx, top)); differ && !differ->empty()) {
      text += fmt::format(fmt::runtime(kPartway), differ->size(), nameSome(*differ));
    }
  }
  return Error(std::move(text));
}

// git prints a heading and then one path a line, each after a tab. Any other line ends the list,
// so the advice that follows is not taken for paths, and a second heading starts a new list. The
// headings are matched in English.
std::vector<std::string> overwritten(const Failure& err) {
  std::vector<std::string> paths;
  if (!err.git) return paths;
  bool listing = false;
  for (const std::string& line : splitOn(err.git->stderr_text)) {
    if (line.find("would be overwritten") != std::string::npos ||
        line.find("would lose untracked files") != std::string::npos ||
        line.find("would be removed") != std::string::npos) {
      listing = true;
      continue;
    }
    if (listing && line.starts_with("\t")) {
      paths.push_back(trimSpace(line));
      continue;
    }
    listing = false;
  }
  return paths;
}

std::optional<std::vector<std::string>> statusLines(const Context& ctx, const std::string& top) {
  ScopedContext own(WithTimeout(WithoutCancel(ctx), kOwnLimit));
  // --no-optional-locks keeps status from taking the index lock just to refresh it, which could
  // get in the way of another git. Listing all untracked files shows a file inside a new folder by
  // name, which localAttributes depends on.
  Output o = gitRun(own, top, {"--no-optional-locks", "status", "--porcelain=v1", "--untracked-files=all"});
  if (!o.ok()) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string& l : splitOn(o.out)) {
    if (!l.empty()) lines.push_back(std::move(l));
  }
  return lines;
}

std::optional<std::vector<std::string>> statusDiffer(const std::optional<std::vector<std::string>>& before,
                                                     const std::optional<std::vector<std::string>>& after) {
  // An unknown side is not the same as an empty one: comparing with it would report every path as
  // changed.
  if (!before || !after) return std::nullopt;
  // Whole lines are compared, so a path whose status letters changed counts as different too.
  const std::set<std::string> was(before->begin(), before->end()), is(after->begin(), after->end());
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& lines, const std::set<std::string>& other) {
    for (const std::string& l : lines) {
      // A porcelain line is two status letters, a space and the path, so " M a" gives a. Lines of
      // 3 characters or fewer have no path.
      if (l.size() <= 3 || other.contains(l)) continue;
      std::string path = l.substr(3);
      // A path that went from " M a" to "M  a" is in both passes but is listed once.
      if (seen.insert(path).second) paths.push_back(std::move(path));
    }
  };
  // Paths from the status after the switch come first, then those that only the earlier status
  // had.
  add(*after, was);
  add(*before, is);
  return paths;
}

std::string nameSome(const std::vector<std::string>& paths) {
  const size_t shown = std::min(paths.size(), kNamed);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  if (paths.size() > kNamed) out += fmt::format(" and {} more", paths.size() - kNamed);
  return out;
}

std::string clashAdvice(const Context& ctx, const std::string& top, const std::vector<std::string>& paths) {
  // --no-index applies the ignore rules to tracked paths as well, and the closing dashes keep a
  // path that starts with one from being read as an option.
  std::vector<std::string> args = {"check-ignore", "--no-index", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // git ends with status 1 when no path is ignored; the list is what counts.
  Output o = gitRun(ctx, top, std::move(args));
  std::vector<std::string> ignored;
  for (std::string& l : splitOn(o.out)) {
    if (!trimSpace(l).empty()) ignored.push_back(std::move(l));
  }
  if (ignored.empty()) return std::string(kStash);
  // git prints one line for each ignored path, so equal counts mean that stashing would help with
  // none of them.
  if (ignored.size() == paths.size()) return fmt::format(fmt::runtime(kAllIgnored), nameSome(ignored));
  return fmt::format(fmt::runtime(kSomeIgnored), nameSome(ignored));
}

Result<std::vector<std::string>> writtenPaths(const Context& ctx, const std::string& top,
                                              const std::string& ref) {
  // Deleted paths are left out because nothing is written for them. With renames off, a moved file
  // shows up under its new path, and -z gives names unquoted, whatever characters they hold.
  Output o = TRY(answered(
      gitRun(ctx, top, {"diff", "--name-only", "--no-renames", "--diff-filter=d", "-z", "HEAD", ref, "--"})));
  std::vector<std::string> paths;
  // A diff that git refused gives an empty list, while a git that never ran has already returned
  // its error.
  if (!o.ok()) return paths;
  for (std::string& p : splitOn(o.out, '\0')) {
    if (!p.empty()) paths.push_back(std::move(p));
  }
  return paths;
}

bool localAttributes(const std::optional<std::vector<std::string>>& lines) {
  if (!lines) return false;
  for (const std::string& l : *lines) {
    // Only untracked files count; a changed .gitattributes that git tracks has another status and
    // is passed over.
    if (!l.starts_with("?? ")) continue;
    std::string path = l.substr(3);
    while (!path.empty() && (path.back() == '"' || path.back() == '/')) path.pop_back();
    while (!path.empty() && path.front() == '"') path.erase(0, 1);
    const size_t slash = path.rfind('/');
    // The whole last part must be equal, so x.gitattributes does not match.
    if ((slash == std::string::npos ? path : path.substr(slash + 1)) == ".gitattributes") return true;
  }
  return false;
}

Result<std::string> checkout(const Context& ctx, const std::string& folder,
                             const std::optional<CheckoutAsk>& ask) {
  const std::string branch = ask ? trimSpace(ask->branch) : std::string();
  // A missing request and a name of only spaces end here alike, so `ask` can be read without a
  // check below.
  if (branch.empty()) return Fail(Error(std::string(kSayWhich)));
  const bool create = ask->create;
  Result<std::string> found_top = repoTop(ctx, folder);
  if (!found_top) return Fail(noRepoError(found_top.error(), kNoRepo));
  const std::string top = *found_top;
  const std::string name = std::filesystem::path(top).filename().string();
  const Head now = TRY(readHead(ctx, top));
  const std::string current = withoutHeads(now.ref);

  // A ref without a commit is a branch not yet born. It is handled before the rest, which needs a
  // commit to compare with or to start from.
  if (!now.ref.empty() && now.commit.empty()) {
    if (!create) return Fail(unbornCheckout(ctx, top, name, current));
    // With no commit there is nothing to switch: HEAD just takes the new name.
    TRY(canMake(ctx, top, name, branch));
    Output o = gitRun(ctx, top, {"symbolic-ref", "HEAD", std::string(kHeads) + branch});
    if (!o.ok()) return Failf(fmt::runtime(kNotMade), branch, gitReason(*o.err));
    return std::string();
  }
  // Asking for the current branch in other letter case changes nothing. A detached head has no ref
  // and goes on, even when its commit is that of the branch.
  if (!create && now.ref.starts_with(kHeads) && foldEqual(current, branch)) return std::string();

  std::string target;
  // Taken before anything is changed, as the base for telling what a failed switch left behind. It
  // also shows untracked attribute files below.
  const std::optional<std::vector<std::string>> before = statusLines(ctx, top);
  if (create) {
    TRY(canMake(ctx, top, name, branch));
    target = branch;
  } else {
    // A leading dash is refused before git sees the name, where it could be read as an option.
    if (branch.starts_with("-") || !TRY(gitAsk(ctx, top, {"check-ref-format", "--branch", branch}))) {
      return Failf(fmt::runtime(kBadName), Quote(branch));
    }
    std::optional<std::string> found = findName(TRY(refNames(ctx, top, kHeads)), branch);
    if (!found) return Failf(fmt::runtime(kNoSuchBranch), branch);
    // From here on the existing spelling is used: asking for feature switches to Feature, and
    // moveCheckout compares with that.
    target = *found;
    if (auto held = heldElsewhere(TRY(checkedOutElsewhere(ctx, top)), target)) {
      return Failf(fmt::runtime(kHeldToSwitch), target, held->second);
    }
    const std::string ref = std::string(kHeads) + target;
    const LocalAttributes local = localAttributes(before) ? LocalAttributes::kYes : LocalAttributes::kNo;
    // git runs filters while it writes files, so a missing one has to be found before the switch
    // starts. A new branch skips this, as it starts at HEAD's own commit.
    if (std::optional<Error> refusal =
            filterProblem(ctx, top, ref, TRY(writtenPaths(ctx, top, ref)), local)) {
      return Fail(*refusal);
    }
  }
  // The ref is written before the switch and from the commit read above. If the switch then fails,
  // the branch remains.
  if (create) {
    // The empty old value makes git refuse a branch that exists already.
    Output o = gitRun(ctx, top, {"update-ref", std::string(kHeads) + branch, now.commit, ""});
    if (!o.ok()) return Failf(fmt::runtime(kNotMade), branch, gitReason(*o.err));
  }
  std::expected<std::string, Failure> moved = moveCheckout(ctx, top, target);
  if (!moved) {
    // git never ran: its own error, not a paragraph about a switch.
    if (Is(moved.error().err, kErrGitNotStarted)) return Fail(moved.error().err);
    // `create` can stand for "the branch was made" here, because a failed update-ref has already
    // returned.
    return Fail(switchFailed(ctx, top, target, create, before, moved.error()));
  }
  if (moved->empty()) return std::string();
  return fmt::format(fmt::runtime(kOnButNote), name, target, *moved);
}

}  // namespace varnel::git
