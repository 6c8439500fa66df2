#include "internal/git/branches.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/git/run.h"
#include "internal/link/policy.h"

namespace varnel::git {

namespace {

constexpr size_t kTries = 99;
constexpr std::string_view kAllTaken = "{} and the {} names like it are all taken in {}. Pick another name.";
constexpr std::string_view kExists =
    "A branch {} already exists in {} (names that differ only in case are one branch on this Mac). Pick another "
    "name, or continue {}.";
constexpr std::string_view kOriginHas =
    "origin has a branch {} already, so a new {} in {} would collide with it once pushed. Continue that branch in a "
    "new worktree, or pick another name.";
constexpr std::string_view kFolderTaken =
    "{} cannot be made in {}: a branch {} exists, and git cannot keep {} and {} side by side (one would be a folder "
    "of the other). Pick another name.";
constexpr std::string_view kOriginFolderTaken =
    "{} cannot be made in {}: origin has a branch {} (as {} last fetched it), and a branch beside it would be "
    "refused when pushed. Pick another name; if origin no longer has {}, run `git remote prune origin` there first.";
constexpr std::string_view kNotVarnelName = "{} is not a branch name Varnel accepts. Pick another.";
constexpr std::string_view kNotGitName = "{} is not a branch name git accepts. Pick another.";
constexpr std::string_view kNoBase = "{} has no branch {} to start from. Pick another base branch.";
constexpr std::string_view kDeletedBranch =
    "The checkout of {} ({}) is on {}, a branch with no commit (it was deleted while checked out, by an earlier "
    "start or by hand), so git shows every file as new. Put it back with `git update-ref refs/heads/{} {}` there, "
    "then start again.";
constexpr std::string_view kUnborn =
    "The checkout of {} is on {}, a branch with no commit yet, so it cannot switch branches. Commit on it first, or "
    "switch it to a branch with commits.";

std::string fold(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(out);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

Result<std::vector<std::string>> refNames(const Context& ctx, const std::string& folder,
                                          std::string_view prefix, Order order) {
  std::vector<std::string> args = {"for-each-ref", "--format=%(refname)"};
  if (order == Order::kNewestFirst) {
    args.push_back("--sort=-committerdate");
    args.push_back("--count=200");
  }
  args.emplace_back(prefix);
  Output o = TRY(answered(gitRun(ctx, folder, std::move(args))));
  std::vector<std::string> out;
  if (!o.ok()) return out;
  for (const std::string& l : splitOn(o.out)) {
    std::string name = trimSpace(l);
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    if (name.empty() || name == "HEAD") continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> findName(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (n == name) return n;
  }
  const std::string f = fold(name);
  for (const std::string& n : names) {
    if (fold(n) == f) return n;
  }
  return std::nullopt;
}

Result<std::string> currentBranch(const Context& ctx, const std::string& folder) {
  Output o = TRY(answered(gitRun(ctx, folder, {"symbolic-ref", "--quiet", "HEAD"})));
  if (!o.ok()) return std::string();
  std::string ref = trimSpace(o.out);
  if (ref.size() > kHeads.size() && ref.starts_with(kHeads)) return ref.substr(kHeads.size());
  return ref;
}

Result<std::string> branchOf(const Context& ctx, const std::string& folder) {
  std::string b = TRY(currentBranch(ctx, folder));
  if (!b.empty()) return b;
  const bool born = TRY(gitAsk(ctx, folder, {"rev-parse", "--verify", "--quiet", "HEAD"}));
  return std::string(born ? "HEAD" : "");
}

std::optional<std::string> folderAbove(const std::vector<std::string>& names, std::string_view name) {
  const std::string l = lower(name);
  for (const std::string& b : names) {
    if (l.starts_with(lower(b) + "/")) return b;
  }
  return std::nullopt;
}

std::optional<std::string> folderBelow(const std::vector<std::string>& names, std::string_view name) {
  const std::string l = lower(name) + "/";
  for (const std::string& b : names) {
    if (lower(b).starts_with(l)) return b;
  }
  return std::nullopt;
}

std::optional<std::string> folderOf(const std::vector<std::string>& names, std::string_view name) {
  if (auto above = folderAbove(names, name)) return above;
  return folderBelow(names, name);
}

Error folderTaken(const std::string& repo, const std::string& wanted, const std::string& existing) {
  return Errorf(fmt::runtime(kFolderTaken), wanted, repo, existing, existing, wanted);
}

Error originFolderTaken(const std::string& repo, const std::string& wanted, const std::string& existing) {
  return Errorf(fmt::runtime(kOriginFolderTaken), wanted, repo, existing, repo, existing);
}

Result<std::string> freeName(const Context& ctx, const std::string& folder, const std::string& repo,
                             const std::string& wanted) {
  const std::vector<std::string> local = TRY(refNames(ctx, folder, kHeads));
  const std::vector<std::string> origin = TRY(refNames(ctx, folder, kOriginRefs));
  if (auto b = folderAbove(local, wanted)) return Fail(folderTaken(repo, wanted, *b));
  if (auto b = folderAbove(origin, wanted)) return Fail(originFolderTaken(repo, wanted, *b));
  // Both lists folded and lower-cased once; the candidates are tested in
  // memory.
  std::set<std::string> folded;
  std::vector<std::string> lowered;
  for (const std::vector<std::string>* list : {&local, &origin}) {
    for (const std::string& n : *list) {
      folded.insert(fold(n));
      lowered.push_back(lower(n));
    }
  }
  for (size_t i = 1; i <= kTries; ++i) {
    if (Status st = ctx.Err(); !st) return Fail(st.error());
    const std::string name = i == 1 ? wanted : fmt::format("{}-{}", wanted, i);
    if (folded.contains(fold(name))) continue;
    const std::string below = lower(name) + "/";
    if (std::any_of(lowered.begin(), lowered.end(),
                    [&](const std::string& l) { return l.starts_with(below); })) {
      continue;
    }
    return name;
  }
  return Failf(fmt::runtime(kAllTaken), wanted, kTries - 1, repo);
}

Status branchTaken(const Context& ctx, const std::string& folder, const std::string& repo,
                   const std::string& wanted) {
  const std::vector<std::string> local = TRY(refNames(ctx, folder, kHeads));
  if (auto found = findName(local, wanted)) return Failf(fmt::runtime(kExists), *found, repo, *found);
  if (auto b = folderOf(local, wanted)) return Fail(folderTaken(repo, wanted, *b));
  const std::vector<std::string> origin = TRY(refNames(ctx, folder, kOriginRefs));
  if (auto b = folderOf(origin, wanted)) return Fail(originFolderTaken(repo, wanted, *b));
  if (auto found = findName(origin, wanted)) return Failf(fmt::runtime(kOriginHas), *found, wanted, repo);
  return OkStatus();
}

Result<std::set<std::string>> checkedOutAnywhere(const Context& ctx, const std::string& folder) {
  std::set<std::string> out;
  Output o = TRY(answered(gitRun(ctx, folder, {"worktree", "list", "--porcelain"})));
  if (!o.ok()) return out;
  for (const std::string& l : splitOn(o.out)) {
    if (l.starts_with("branch refs/heads/")) out.insert(l.substr(18));
  }
  return out;
}

Result<std::optional<std::map<std::string, std::string>>> checkedOutElsewhere(const Context& ctx,
                                                                              const std::string& clone) {
  Output o = TRY(answered(gitRun(ctx, clone, {"worktree", "list", "--porcelain"})));
  if (!o.ok()) return std::nullopt;
  const std::optional<std::string> clone_real = realPath(clone);
  std::map<std::string, std::string> out;
  std::string tree;
  for (const std::string& l : splitOn(o.out)) {
    if (l.starts_with("worktree ")) {
      tree = l.substr(9);
      continue;
    }
    if (!l.starts_with("branch refs/heads/")) continue;
    const std::optional<std::string> real = realPath(tree);
    if (tree == clone || (real && clone_real && *real == *clone_real)) continue;
    out[l.substr(18)] = tree;
  }
  if (out.empty()) return std::nullopt;
  return std::optional(std::move(out));
}

Status checkStartBranch(const Context& ctx, const std::string& folder, const std::string& name) {
  if (!link::CheckBranchName(name)) return Failf(fmt::runtime(kNotVarnelName), Quote(name));
  if (!TRY(gitAsk(ctx, folder, {"check-ref-format", "--branch", name}))) {
    return Failf(fmt::runtime(kNotGitName), Quote(name));
  }
  return OkStatus();
}

Result<bool> isCommit(const Context& ctx, const std::string& folder, const std::string& ref) {
  return gitAsk(ctx, folder, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
}

Result<std::string> chosenBase(const Context& ctx, const std::string& clone, const std::string& repo,
                               const std::string& base) {
  TRY(checkStartBranch(ctx, clone, base));
  for (std::string_view prefix : {kOriginRefs, kHeads}) {
    std::string ref = fmt::format("{}{}", prefix, base);
    if (TRY(isCommit(ctx, clone, ref))) return ref;
  }
  return Failf(fmt::runtime(kNoBase), repo, base);
}

Error unbornCheckout(const Context& ctx, const std::string& clone, const std::string& repo,
                     const std::string& branch) {
  std::string commit;
  Output o = gitRun(ctx, clone, {"rev-parse", "--git-path", "logs/HEAD"});
  // Which of the two a checkout is cannot be told without git.
  if (!o.ran()) return o.err->err;
  if (o.ok()) {
    std::filesystem::path log = trimSpace(o.out);
    if (log.is_relative()) log = std::filesystem::path(clone) / log;
    if (Result<std::string> text = ReadFile(log.string())) {
      const std::string last = lastLine(*text);
      std::vector<std::string> fields;
      size_t start = 0;
      while (start < last.size()) {
        size_t sp = last.find(' ', start);
        if (sp == std::string::npos) sp = last.size();
        if (sp > start) fields.push_back(last.substr(start, sp - start));
        start = sp + 1;
      }
      auto zeros = [](const std::string& f) {
        return !f.empty() && f.find_first_not_of('0') == std::string::npos;
      };
      if (fields.size() >= 2 && zeros(fields[1]) && !zeros(fields[0])) commit = fields[0];
    }
  }
  if (!commit.empty()) return Errorf(fmt::runtime(kDeletedBranch), repo, clone, branch, branch, commit);
  return Errorf(fmt::runtime(kUnborn), repo, branch);
}

}  // namespace varnel::git
