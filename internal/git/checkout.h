// A checkout's branches, and switching it to another branch or a new one.
// A switch changes the files the person and the agent see, so it is
// guarded: never onto a branch another worktree holds, never when a
// required filter cannot run, never over files git would overwrite; and
// when git refuses or stops partway, one paragraph says why, where the
// checkout is now and what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/git/run.h"

namespace varnel::git {

// The answer of `branches` and of a successful `checkout`.
struct Branches {
  std::string current;             // "HEAD" when detached, "" when HEAD cannot be read
  std::vector<std::string> local;  // newest first, at most 200
  int64_t changed = 0;             // files changed against HEAD, untracked ones included
  std::string base;                // origin's default branch
};
VARNEL_RECORD(Branches, FIELD(current), FIELD(local), FIELD(changed), FIELD_OMIT(base));

// The request's `checkout` record.
struct CheckoutAsk {
  std::string branch;
  bool create = false;  // a new branch from HEAD
};
VARNEL_RECORD(CheckoutAsk, FIELD(branch), FIELD_OMIT(create));

// Identifies the error of a switch that git reported done while HEAD ended
// up elsewhere.
extern const Error kMovedElsewhere;

// The lock-free list for people; errors are sentences.
Result<Branches> branches(const Context& ctx, const std::string& folder);
// Switches or makes the branch; a note for people (may be empty), or the
// refusal. The caller holds the checkout lock.
Result<std::string> checkout(const Context& ctx, const std::string& folder,
                             const std::optional<CheckoutAsk>& ask);

struct Head {
  std::string ref;     // "refs/heads/main"; "" when detached
  std::string commit;  // "" when the branch has no commit yet
};
// Read under a 20 s limit of its own, so it works after ctx ended; the
// run's error when git never ran.
Result<Head> readHead(const Context& ctx, const std::string& top);
// "main", or "commit <12 characters>" when detached.
std::string headName(const Head& head);

std::expected<std::string, Failure> moveCheckout(const Context& ctx, const std::string& top,
                                                 const std::string& branch);
Error switchFailed(const Context& ctx, const std::string& top, const std::string& branch, bool made,
                   const std::optional<std::vector<std::string>>& before, const Failure& err);
// The paths git said it would overwrite or remove.
std::vector<std::string> overwritten(const Failure& err);
// The porcelain status lines; nullopt when git could not tell.
std::optional<std::vector<std::string>> statusLines(const Context& ctx, const std::string& top);
std::optional<std::vector<std::string>> statusDiffer(const std::optional<std::vector<std::string>>& before,
                                                     const std::optional<std::vector<std::string>>& after);
// At most ten, then " and N more".
std::string nameSome(const std::vector<std::string>& paths);
std::string clashAdvice(const Context& ctx, const std::string& top, const std::vector<std::string>& paths);
Result<std::vector<std::string>> writtenPaths(const Context& ctx, const std::string& top,
                                              const std::string& ref);
bool localAttributes(const std::optional<std::vector<std::string>>& lines);

}  // namespace varnel::git
