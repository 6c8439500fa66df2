/*
 * Adapts the git::suggest finder to the desktop's own types, copying the hub's repositories into
 * its form and turning what it finds into Suggestion records.
 */
#include "desktop/clones.h"

#include "internal/git/discover_clones.h"

namespace varnel::desktop {

std::string CloneKey(std::string_view url) { return git::suggest::Key(url); }

std::vector<Suggestion> FindClones(const std::vector<std::string>& roots,
                                   const std::vector<hubclient::Repository>& repos,
                                   const std::vector<std::string>& leave_out) {
  std::vector<git::suggest::Repository> wanted;
  wanted.reserve(repos.size());
  for (const hubclient::Repository& r : repos) wanted.push_back({.ID = r.ID, .Name = r.Name, .URLs = r.URLs});
  std::vector<Suggestion> out;
  // The strings are moved out, as the finder's list is not used after the loop.
  for (git::suggest::Suggestion& s : git::suggest::Find(roots, wanted, leave_out)) {
    out.push_back({.path = std::move(s.path),
                   .repository = std::move(s.repository),
                   .repository_id = std::move(s.repository_id)});
  }
  return out;
}

}  // namespace varnel::desktop
