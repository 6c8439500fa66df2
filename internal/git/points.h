// Restore points: the whole state of a working copy (tracked changes and
// untracked files, not ignored ones) kept as a commit under a private ref,
// without touching HEAD, the branch, the person's index or any file; and
// putting a working copy's files back to one while HEAD stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/snapshot.h"

namespace varnel::git {

inline constexpr std::string_view kPointMessage = "Varnel restore point";
// Restore points are written as this author, never as the person.
inline constexpr std::string_view kPointName = "Varnel";
inline constexpr std::string_view kPointEmail = "restore-points@varnel.invalid";
inline constexpr std::string_view kTurnRefs = "refs/varnel/turns/";
inline constexpr std::string_view kRewoundRefs = "refs/varnel/rewound/";

// "refs/varnel/turns/<thread id>/<turn id>".
std::string turnRef(std::string_view thread_id, std::string_view turn_id);

Status keepPoint(const Context& ctx, const Snap& snap, const std::string& ref);
Status keepNow(const Context& ctx, const std::string& folder, const std::string& ref);
// The tree of the ref's commit; nullopt when the ref does not resolve, and
// the run's error when git could not be asked.
Result<std::optional<std::string>> refTree(const Context& ctx, const std::string& folder,
                                           const std::string& ref);

struct Since {
  std::vector<ChangedFile> files;
  bool exists = false;
};
Result<Since> changedSince(const Context& ctx, const std::string& folder, const std::string& ref);
Status restoreFiles(const Context& ctx, const std::string& folder, const std::string& ref);

}  // namespace varnel::git
