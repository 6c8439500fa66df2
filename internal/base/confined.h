// A folder that names from outside can only reach into. Every name is walked
// element by element from the folder's own descriptor with openat and
// O_NOFOLLOW, so neither "..", nor an absolute name, nor a symbolic link
// placed by an earlier entry (or by anyone else meanwhile) leads out of it;
// files are created exclusively, links with symlinkat, removals with
// unlinkat. Unpacking a package from another device goes through this, never
// through a library's own disk writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace varnel {

// Names in a confined root: relative, '/' between elements, no element
// empty, "." or "..".
class ConfinedRoot {
 public:
  // Opens `dir` (which must be a folder) as the root.
  static Result<ConfinedRoot> Open(const std::string& dir);

  // Makes the parent folders of `name` (every element but the last) with
  // `mode` where missing. Fails on an element that is a link or no folder.
  Status MakeParents(std::string_view name, mode_t mode) const;
  // Creates the file `name`, which must not exist, open for writing; its
  // parents must exist.
  Result<UniqueFd> Create(std::string_view name, mode_t mode) const;
  // Makes the symbolic link `name` pointing at `target`, which is stored as
  // it is and never followed here.
  Status Symlink(std::string_view name, std::string_view target) const;
  // Removes whatever stands at `name`, a folder with everything in it; a
  // name that is not there (or whose folder is not) is fine.
  Status Remove(std::string_view name) const;
  // The facts of `name` itself (a link is not followed).
  Result<struct stat> Stat(std::string_view name) const;

  const std::string& dir() const { return dir_; }

 private:
  ConfinedRoot(std::string dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  // The folder that holds `name`'s last element, and that element. With
  // `mode` >= 0 missing folders are made.
  Result<std::pair<UniqueFd, std::string>> parent(std::string_view name, int mode) const;

  std::string dir_;
  UniqueFd fd_;
};

// Whether an error of a confined root says the name was not there.
bool NotThere(const Error& err);
// Whether it was refused for its name: a bad element, a link or file
// standing where a folder must be, a name that is already taken.
bool RefusedName(const Error& err);

}  // namespace varnel
