// Small checks without state that the hub-link code of several parts
// shares: look-only commands of linked calls, branch names, byte ranges of
// file requests, device grants and why a session worktree is held back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::link {

// Empty when the command (argv[0] first) may run in a look-only linked
// call; otherwise the refusal to show.
std::string LookOnly(const std::vector<std::string>& argv);

inline constexpr std::string_view kBadBranchName =
    "That is not a branch name Varnel accepts. Use letters, digits, - and /, for example "
    "varnel/fix-login.";

Status CheckBranchName(std::string_view name);

struct ByteSpan {
  int64_t start = 0;
  int64_t length = 0;
  bool partial = false;
  bool satisfiable = true;

  bool operator==(const ByteSpan&) const = default;
};

// How a file request's Range header is read for a file of `size` bytes; a
// header that is not one plain byte range gives the whole file.
ByteSpan ByteRange(std::string_view header, int64_t size);

// A grant without watch allows every use; one with watch exactly its uses.
bool GrantAllows(bool watch, const std::vector<std::string>& uses, std::string_view use);

// Uses of a device grant; reads only its `watch` and `use`.
template <typename Grant>
bool Uses(const Grant& grant, std::string_view use) {
  return GrantAllows(grant.watch, grant.use, use);
}

inline constexpr std::string_view kHeldBusy = "busy";
inline constexpr std::string_view kHeldChanges = "changes";
inline constexpr std::string_view kHeldUnpushed = "unpushed";

// Why a session worktree may not be removed, or empty when it may; reads
// only its `busy` and each repository's `changes` and `unpushed` counts.
template <typename Worktree>
std::string_view Held(const Worktree& w) {
  if (w.busy) return kHeldBusy;
  for (const auto& r : w.repos) {
    if (r.changes > 0) return kHeldChanges;
  }
  for (const auto& r : w.repos) {
    if (r.unpushed > 0) return kHeldUnpushed;
  }
  return {};
}

}  // namespace varnel::link
