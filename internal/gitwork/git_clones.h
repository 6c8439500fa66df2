// The machine requests about clones: `allow` (a clone the person picked
// joins the folders agents may use), `clone` (clone a hub repository
// somewhere the person chose), `places` (the folders, the clones found on
// this machine and the clone root) and `find_repos` (the repositories of
// the home folder).
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/clone.h"
#include "internal/git/discover_clones.h"
#include "internal/git/places.h"
#include "internal/host/requests.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class GitWork;

// The runner's home folder (Options Home, else the user's; "" for none),
// clone root, search roots and the places clones may go.
std::string homeOf(const GitWork& r);
std::string cloneRootOf(const GitWork& r);
std::vector<std::string> rootsOf(const GitWork& r);
git::ClonePlaces clonePlacesOf(GitWork& r);
// How the runner's clones run: its environment and clock.
git::CloneOptions cloneOptionsOf(const GitWork& r);
git::suggest::Repository toSuggest(const link::Repository& repo);

// A clone waits at most this long.
inline constexpr Duration kCloneLimit = hours(2);

Response allowRequest(GitWork& r, const Request& req);
Response cloneRequest(GitWork& r, const Context& ctx, const Request& req);
Response placesRequest(GitWork& r, const Request& req);
Response findReposRequest(GitWork& r, const Context& ctx);

// The handlers of the clone, place, folder, file and start-branch
// requests, by kind.
Handlers cloneHandlers(GitWork& r);

}  // namespace varnel::runner
