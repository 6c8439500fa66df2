/*
 * Turns a request for changes into a pair of trees and has git compare them. reviewDiff picks the
 * pair by source through turnSpan, branchSpan or commitSpan, then reads the file list and, unless
 * only names are wanted, the text. statusOf and diffOf share compare, which sets a fresh snapshot
 * of the working copy against HEAD's tree or the tree a turn began with. listCommits stands apart
 * and reads the log. Expected failures become the fixed sentences below.
 */
#include "internal/git/review.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/workers.h"
#include "internal/git/branches.h"
#include "internal/git/points.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace {

constexpr std::string_view kNoChangesRepo =
    "This folder is not a git repository, so there are no changes to show.";
constexpr std::string_view kNoCommitsRepo =
    "This folder is not a git repository, so there are no commits to show.";
constexpr std::string_view kPick = "Pick what to compare: a turn, the branch or a commit.";
constexpr std::string_view kNoTurnPoint =
    "This turn's restore point is not on this machine, so its changes cannot be shown.";
constexpr std::string_view kStillWritten =
    "This turn's restore point is still being written. Try again in a moment.";
constexpr std::string_view kNoNextPoint =
    "The next turn's restore point is not on this machine, so where this turn ended is not known.";
// The {} is filled by Failf, through fmt::runtime; passed to say, the braces would reach the
// reader as they stand.
constexpr std::string_view kNoBase = "There is no branch {} here to compare with.";
constexpr std::string_view kNoMain = "This repository has no main branch to compare with.";
constexpr std::string_view kNoHistory = "This branch shares no history with {}.";
constexpr std::string_view kBadCommit = "That is not a commit id.";
constexpr std::string_view kNoCommit = "There is no such commit in this repository.";
constexpr std::string_view kUnreadable = "The changes could not be read.";
constexpr std::string_view kCommitsUnreadable = "The commits could not be read.";
constexpr std::string_view kNoThreadRepo =
    "This thread's folder is not a git repository, so there are no changes to show.";
constexpr std::string_view kTurnUnknown =
    "Varnel on this machine restarted since the last turn began, so that turn's changes are not known. Ask for the "
    "uncommitted changes instead.";

// The returned unexpected converts to a Result of whatever type the calling function returns.
std::unexpected<Error> say(std::string_view sentence) { return Fail(Error(std::string(sentence))); }

// Accepts 1 to 64 letters, digits and hyphens, so "../x" is turned away before turnRef builds a
// ref from it. The cast matters because isalnum is undefined for a negative char.
bool turnId(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Accepts 7 to 64 lowercase hex digits. "HEAD", "main~1" and a leading dash fail here, before
// commitSpan adds a suffix and hands the text to git.
bool commitId(std::string_view id) {
  return id.size() >= 7 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Callers give the same options to the file list and to the diff text, so both treat whitespace
// alike.
std::vector<std::string> spaceOption(const std::optional<Review>& review) {
  if (review && review->ignore_space) return {"-w"};
  return {};
}

}  // namespace

// A turn runs from its own restore point to the next turn's, or to the working copy when no next
// turn is named. A named next point that is missing is an error: falling back to the working copy
// would count later turns' changes as this one's.
Result<Span> turnSpan(const Context& ctx, const std::string& top, const std::string& folder,
                      const std::string& thread_id, const Review& review, const WaitPoints& wait) {
  if (!turnId(review.turn) || (!review.next.empty() && !turnId(review.next))) return say(kNoTurnPoint);
  // The restore points of a turn that just began may still be written.
  if (wait && !wait(thread_id, kReviewWait)) return say(kStillWritten);
  // An error from refTree goes up through TRY; an empty optional means the ref is not there, which
  // gets its own sentence.
  std::optional<std::string> from = TRY(refTree(ctx, top, turnRef(thread_id, review.turn)));
  if (!from) return say(kNoTurnPoint);
  Span span{.from = *from};
  if (!review.next.empty()) {
    std::optional<std::string> to = TRY(refTree(ctx, top, turnRef(thread_id, review.next)));
    if (!to) return say(kNoNextPoint);
    span.to = *to;
    return span;
  }
  span.to = TRY(snapshotOf(ctx, folder)).tree;
  return span;
}

// The first candidate that names a commit wins. A given base "main" tries "origin/main" and then
// "main", so the remote's copy goes before a local branch that may lag behind it.
Result<std::string> baseRef(const Context& ctx, const std::string& top, const std::string& base) {
  std::vector<std::string> candidates;
  if (!base.empty()) {
    // Never handed to git, where it would read as an option.
    if (base.starts_with("-")) return Failf(fmt::runtime(kNoBase), Quote(base));
    candidates = {"origin/" + base, base};
  } else {
    // Reads which branch origin treats as its default; --short gives it as "origin/dev", the form
    // of the other candidates. A failed exit only means this candidate is skipped.
    Output o =
        TRY(answered(gitRun(ctx, top, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})));
    if (o.ok() && !trimSpace(o.out).empty()) candidates.push_back(trimSpace(o.out));
    for (const char* name : {"origin/main", "origin/master", "main", "master"}) candidates.emplace_back(name);
  }
  // An error while asking ends the search; only a plain no moves on to the next candidate.
  for (const std::string& c : candidates) {
    if (TRY(isCommit(ctx, top, c))) return c;
  }
  if (!base.empty()) return Failf(fmt::runtime(kNoBase), Quote(base));
  return say(kNoMain);
}

// Starts at the merge base and not at the base's tip, so commits the base gained after the fork do
// not show up as undone here. It ends at a snapshot, so uncommitted work is included.
Result<Span> branchSpan(const Context& ctx, const std::string& top, const std::string& folder,
                        const std::string& base_ref) {
  Output mb = TRY(answered(gitRun(ctx, top, {"merge-base", "HEAD", base_ref})));
  if (!mb.ok()) return Failf(fmt::runtime(kNoHistory), base_ref);
  std::optional<std::string> from = TRY(refTree(ctx, top, trimSpace(mb.out)));
  if (!from) return say(kUnreadable);
  Span span{.from = *from};
  span.to = TRY(snapshotOf(ctx, folder)).tree;
  return span;
}

Result<Span> commitSpan(const Context& ctx, const std::string& top, const std::string& commit) {
  if (!commitId(commit)) return say(kBadCommit);
  // The suffix makes git follow the id to a commit, so the id of a file or a tree is refused.
  std::optional<std::string> to = TRY(refTree(ctx, top, commit + "^{commit}"));
  if (!to) return say(kNoCommit);
  std::optional<std::string> parent = TRY(refTree(ctx, top, commit + "^1"));
  // A merge is compared with its first parent. A root commit has none and is compared with the
  // empty tree, so all its files show as added.
  return Span{.from = parent.value_or(std::string(kEmptyTree)), .to = *to};
}

Result<Diff> reviewDiff(const Context& ctx, const std::string& folder, const std::string& thread_id,
                        const Review& review, const WaitPoints& wait) {
  Result<std::string> top = repoTop(ctx, folder);
  if (!top) return Fail(noRepoError(top.error(), kNoChangesRepo));
  Diff d{.scope = review.source, .branch = TRY(branchOf(ctx, *top))};
  Span span;
  if (review.source == "branch") {
    // Records the ref that was really used: a request for "main" may be answered with
    // "origin/main".
    d.against = TRY(baseRef(ctx, *top, review.base));
    span = TRY(branchSpan(ctx, *top, folder, d.against));
  } else if (review.source == "commit") {
    span = TRY(commitSpan(ctx, *top, review.commit));
  } else if (review.source == "turn_at") {
    span = TRY(turnSpan(ctx, *top, folder, thread_id, review, wait));
  } else {
    return say(kPick);
  }
  const std::vector<std::string> extra = spaceOption(review);
  Result<std::vector<ChangedFile>> files = changes(ctx, *top, span.from, span.to, extra);
  if (!files) return Fail(saidOr(files.error(), kUnreadable));
  d.files = std::move(*files);
  // With names_only the text stays empty and truncated stays false.
  if (!review.names_only) {
    Result<DiffText> text = diffTrees(ctx, *top, span.from, span.to, extra);
    if (!text) return Fail(saidOr(text.error(), kUnreadable));
    d.diff = std::move(text->text);
    d.truncated = text->truncated;
  }
  return d;
}

Result<Commits> listCommits(const Context& ctx, const std::string& folder, const std::string& base) {
  Result<std::string> top = repoTop(ctx, folder);
  if (!top) return Fail(noRepoError(top.error(), kNoCommitsRepo));
  Commits c;
  // Fields are split by the 0x1f control character, which a summary hardly ever holds, unlike
  // spaces or tabs. Asking for one commit over the limit shows whether there are more without
  // counting them all.
  std::vector<std::string> args = {"log", "--no-color", "--format=%H%x1f%s%x1f%an%x1f%at",
                                   fmt::format("--max-count={}", kMaxCommits + 1), "HEAD"};
  // A base that cannot be found is no failure: the list then runs from HEAD through the whole
  // history and against stays empty. Only an error that unanswered picks out is returned.
  if (Result<std::string> ref = baseRef(ctx, *top, base)) {
    // Must follow HEAD in the arguments, since --not excludes the revisions that come after it.
    args.push_back("--not");
    args.push_back(*ref);
    c.against = *ref;
  } else if (std::optional<Error> e = unanswered(ref.error())) {
    return Fail(*e);
  }
  Output o = TRY(answered(gitRun(ctx, *top, std::move(args))));
  if (!o.ok()) {
    // The log also fails on a branch without commits; that gives an empty list, and other failures
    // an error.
    if (!TRY(isCommit(ctx, *top, "HEAD"))) return c;
    return say(kCommitsUnreadable);
  }
  const std::string out = trimSpace(o.out);
  for (const std::string& line : splitOn(out)) {
    std::vector<std::string> f = splitOn(line, '\x1f');
    // A final empty field is dropped by the splitter: an empty author time
    // still makes four.
    if (line.ends_with('\x1f')) f.emplace_back();
    // A summary holding the separator itself would make five fields; such a line is left out and
    // the rest is kept.
    if (f.size() != 4) continue;
    CommitInfo info{.sha = f[0], .summary = f[1], .author = f[2]};
    int64_t when = 0;
    auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), when);
    // The number must fill the whole field: "12x" parses as 12 but stops early, so the time
    // becomes 0.
    info.when = ec == std::errc() && end == f[3].data() + f[3].size() ? when : 0;
    c.commits.push_back(std::move(info));
  }
  // With 101 commits read, the last and oldest is cut and more is set; exactly 100 leaves more
  // false.
  if (c.commits.size() > kMaxCommits) {
    c.commits.resize(kMaxCommits);
    c.more = true;
  }
  return c;
}

namespace {
struct Compared {
  std::string branch;
  std::string from;
  std::string to;
  std::vector<ChangedFile> files;
  // Empty when no remote facts were asked for; an error inside means they were asked for and could
  // not be read.
  std::optional<Result<Remote>> remote;
  // repoTop of the folder for diffTrees, found beside the snapshot.
  Result<std::string> diff_top = Fail(Error(std::string(kNoThreadRepo)));
};

enum class WithDiff { kNo, kYes };

// The snapshot is the slow part (git add over the whole working copy); the
// branch, HEAD's tree, the remote facts and the top folders that `changes`
// and diffTrees start from read only refs and config, so each runs on a
// worker of its own while the snapshot is written. Where no thread can be
// made, that command runs here instead.
Result<Compared> compare(const Context& ctx, const std::string& folder, const std::optional<Review>& review,
                         const std::optional<std::string>* turn_base, const RemoteFacts& remote = {},
                         WithDiff with_diff = WithDiff::kNo) {
  Compared c;
  // These outlive the block below because its workers write into them by reference. Each task
  // writes a variable of its own, so no lock is taken.
  Result<std::string> branch = std::string();
  Result<std::string> head_tree = std::string();
  Result<std::string> top = Fail(Error(std::string(kNoThreadRepo)));
  Result<Snap> snap = Fail(Error(std::string(kNoThreadRepo)));
  {
    // The reads after the block count on the workers being done once this goes out of scope.
    Workers beside;
    auto alongside = [&beside](const std::function<void()>& fn) {
      if (!beside.Start(fn)) fn();
    };
    alongside([&] { branch = branchOf(ctx, folder); });
    // A turn brings its own starting tree, so HEAD's is read only without one.
    if (!turn_base) alongside([&] { head_tree = head(ctx, folder); });
    if (remote) alongside([&] { c.remote = remote(ctx, folder); });
    alongside([&] { top = repoTop(ctx, folder); });
    if (with_diff == WithDiff::kYes) alongside([&] { c.diff_top = repoTop(ctx, folder); });
    snap = snapshotOf(ctx, folder);
  }
  // Checked first, because outside a repository the other reads fail too and this sentence says
  // why.
  if (!snap) return Fail(noRepoError(snap.error(), kNoThreadRepo));
  // What was read beside the snapshot is no answer when git never ran.
  c.branch = TRY(std::move(branch));
  if (c.remote && !*c.remote) return Fail(c.remote->error());
  c.to = snap->tree;
  // A null pointer means the scope is not a turn; a pointer to nothing, or to an empty string,
  // means a turn was asked for and its tree is not known.
  if (turn_base) {
    if (!*turn_base || (*turn_base)->empty()) return say(kTurnUnknown);
    c.from = **turn_base;
  } else {
    c.from = TRY(std::move(head_tree));
  }
  Result<std::vector<ChangedFile>> files = changesAt(ctx, top, c.from, c.to, spaceOption(review));
  if (!files) return Fail(saidOr(files.error(), kUnreadable));
  c.files = std::move(*files);
  return c;
}
}  // namespace

Result<StatusAnswer> statusOf(const Context& ctx, const std::string& folder,
                              const std::optional<Review>& review, const RemoteFacts& remote) {
  Compared c = TRY(compare(ctx, folder, review, nullptr, remote));
  StatusAnswer a{.branch = std::move(c.branch), .files = std::move(c.files)};
  // Without remote facts the answer keeps its defaults: false, empty and 0.
  if (c.remote) setRemote(a, **c.remote);
  return a;
}

Result<Diff> diffOf(const Context& ctx, const std::string& folder, const std::string& scope,
                    const std::optional<Review>& review, const std::optional<std::string>& turn_base) {
  // Only "turn" selects turn_base; other scopes, empty or unfamiliar, compare with HEAD's tree.
  Compared c = TRY(compare(ctx, folder, review, scope == "turn" ? &turn_base : nullptr, {}, WithDiff::kYes));
  // Uses the two trees the file list came from, so list and text agree even if the folder changed
  // meanwhile.
  Result<DiffText> text = diffTreesAt(ctx, c.diff_top, c.from, c.to, spaceOption(review));
  if (!text) return Fail(saidOr(text.error(), kUnreadable));
  return Diff{.scope = scope.empty() ? "uncommitted" : scope,
              .branch = std::move(c.branch),
              .files = std::move(c.files),
              .diff = std::move(text->text),
              .truncated = text->truncated};
}

}  // namespace varnel::git
