// Clone suggestions: local clones of hub repositories found in the usual
// code folders by their remote addresses, so a project can use an existing
// clone instead of cloning again. Reads folders and git config files only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::git::suggest {

// A hub repository to look for.
struct Repository {
  std::string ID;
  std::string Name;
  std::vector<std::string> URLs;
};

// One local clone found.
struct Suggestion {
  std::string path;
  std::string repository;
  std::string repository_id;
};
VARNEL_RECORD(Suggestion, FIELD(path), FIELD(repository), FIELD(repository_id));

// The bounds of one search.
inline constexpr int kMaxFolders = 20000;
inline constexpr int kMaxDepth = 4;

// The clones of the repositories under the roots (up to four levels below
// each, at most 20,000 folders in all), leaving out those inside `skip`;
// sorted by path.
std::vector<Suggestion> Find(const std::vector<std::string>& roots, const std::vector<Repository>& repos,
                             const std::vector<std::string>& skip);

// The matching key of a remote address: "host/path" in lower case without
// user, port, scheme and a trailing ".git"; "" when it cannot be matched.
std::string Key(std::string_view url);

// The URL values of every remote section of a git config file, in file
// order; none when it cannot be read.
std::vector<std::string> Remotes(const std::string& config);

// The path equals one of the folders or lies below one (plain text).
bool inside(const std::string& path, const std::vector<std::string>& folders);

}  // namespace varnel::git::suggest
