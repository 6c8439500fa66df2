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

class Runner;

// The runner's home folder (Options Home, else the user's; "" for none),
// clone root, search roots and the places clones may go.
std::string homeOf(const Runner& r);
std::string cloneRootOf(const Runner& r);
std::vector<std::string> rootsOf(const Runner& r);
git::ClonePlaces clonePlacesOf(Runner& r);
// How the runner's clones run: its environment and clock.
git::CloneOptions cloneOptionsOf(const Runner& r);
git::suggest::Repository toSuggest(const link::Repository& repo);

// A clone waits at most this long.
inline constexpr Duration kCloneLimit = hours(2);

Response allowRequest(Runner& r, const Request& req);
Response cloneRequest(Runner& r, const Context& ctx, const Request& req);
Response placesRequest(Runner& r, const Request& req);
Response findReposRequest(Runner& r, const Context& ctx);

// The handlers of the clone, place, folder, file and start-branch
// requests, by kind.
Handlers cloneHandlers(Runner& r);

}  // namespace varnel::runner
