// Branch lookups and name checks. Branch names are files under the git
// folder, and a Mac's file system folds case, so names that differ only in
// case are one branch, and a name cannot be both a branch and a folder of
// branches (fix and fix/login). Every lookup is a question to git that
// changes nothing; a git that ran and failed counts as an empty answer, and
// one that never ran gives its own error instead of an answer.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::git {

inline constexpr std::string_view kHeads = "refs/heads/";
inline constexpr std::string_view kOriginRefs = "refs/remotes/origin/";

enum class Order { kGit, kNewestFirst };

Result<std::vector<std::string>> refNames(const Context& ctx, const std::string& folder,
                                          std::string_view prefix, Order order = Order::kGit);
// The exact match, else the first that differs only in case.
std::optional<std::string> findName(const std::vector<std::string>& names, std::string_view name);
Result<std::string> currentBranch(const Context& ctx, const std::string& folder);
// The checked-out branch, "HEAD" on a detached head, "" with no commit.
Result<std::string> branchOf(const Context& ctx, const std::string& folder);
std::optional<std::string> folderAbove(const std::vector<std::string>& names, std::string_view name);
std::optional<std::string> folderBelow(const std::vector<std::string>& names, std::string_view name);
std::optional<std::string> folderOf(const std::vector<std::string>& names, std::string_view name);
Result<std::string> freeName(const Context& ctx, const std::string& folder, const std::string& repo,
                             const std::string& wanted);
Status branchTaken(const Context& ctx, const std::string& folder, const std::string& repo,
                   const std::string& wanted);
Error folderTaken(const std::string& repo, const std::string& wanted, const std::string& existing);
Error originFolderTaken(const std::string& repo, const std::string& wanted, const std::string& existing);
Result<std::set<std::string>> checkedOutAnywhere(const Context& ctx, const std::string& folder);
// Branch -> folder of the other worktrees; nullopt when none.
Result<std::optional<std::map<std::string, std::string>>> checkedOutElsewhere(const Context& ctx,
                                                                              const std::string& clone);
Status checkStartBranch(const Context& ctx, const std::string& folder, const std::string& name);
Result<std::string> chosenBase(const Context& ctx, const std::string& clone, const std::string& repo,
                               const std::string& base);
Error unbornCheckout(const Context& ctx, const std::string& clone, const std::string& repo,
                     const std::string& branch);
// True when `ref` names a commit.
Result<bool> isCommit(const Context& ctx, const std::string& folder, const std::string& ref);

}  // namespace varnel::git
