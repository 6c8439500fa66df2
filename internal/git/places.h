// Where clones live on this machine and when a folder counts as the clone
// of a hub repository: the clone root, the search roots, the parent folder
// a person may clone into, and the clone into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/clone.h"
#include "internal/git/discover_clones.h"

namespace varnel::git {

// What the clone places are judged by.
struct ClonePlaces {
  std::string home;                  // "" when there is none
  std::string clone_root;            // cloneRoot's answer
  std::vector<std::string> allowed;  // the folders agents may use, resolved
};

// The configured clone root, else "<home>/Varnel"; "" without a home.
std::string cloneRoot(const std::string& configured, const std::string& home);
// The configured search roots, else the usual code folders under the home
// folder followed by the clone root; none without a home.
std::vector<std::string> roots(const std::vector<std::string>& configured, const std::string& home,
                               const std::string& clone_root);

// The folder's real path when it is a clone of the repository (its own
// .git folder and a remote with one of the repository's keys).
Result<std::string> cloneOf(const std::string& folder, const suggest::Repository& repo);
// True when one of the folder's remotes is the address, or has its key.
bool originIs(const std::string& folder, std::string_view address);
// The resolved parent folder to clone into, from the folder a person named.
Result<std::string> cloneParent(const ClonePlaces& places, std::string_view into);
// Clones the repository from `address` under the parent named by `into`
// (or returns the clone already there); the folder of the clone.
Result<std::string> cloneInto(const Context& ctx, const CloneOptions& opts, const ClonePlaces& places,
                              const suggest::Repository& repo, const std::string& address,
                              std::string_view into);

// How many folder names a clone tries: the name, then "-2" … "-100".
inline constexpr int kCloneNames = 100;
// The n-th folder name of a clone (1: the name itself).
std::string nthName(const std::string& base, int n);
// True when nothing exists at the path, not following a link.
bool absent(const std::string& path);

}  // namespace varnel::git
