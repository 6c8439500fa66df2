// The folder suggestions' view of the clone finder: local clones of the
// person's hub repositories under the search roots.
#pragma once

#include <string>
#include <vector>

#include "desktop/internal/hubclient/client.h"
#include "internal/base/record.h"

namespace varnel::desktop {

struct Suggestion {
  std::string path;
  std::string repository;
  std::string repository_id;
  bool operator==(const Suggestion&) const = default;
};
VARNEL_RECORD(Suggestion, FIELD(path), FIELD(repository), FIELD(repository_id));

// A clone address as a key that matches its other spellings: no scheme,
// user, ".git" or trailing slash, "host:path" as "host/path", lower case;
// "" for one that gives none.
std::string CloneKey(std::string_view url);

// The clone finder's search under the roots (its bounds and skipped
// folders), matching each repository's remotes against the repositories'
// addresses. Folders inside or equal to one of `leave_out` are left out.
// Sorted by path.
std::vector<Suggestion> FindClones(const std::vector<std::string>& roots,
                                   const std::vector<hubclient::Repository>& repos,
                                   const std::vector<std::string>& leave_out);

}  // namespace varnel::desktop
