// The machine requests about clones: `allow` (a clone the person picked
// joins the folders agents may use), `clone` (clone a hub repository
// somewhere the person chose), `places` (the folders, the clones found on
// this machine and the clone root) and `find_repos` (the repositories of
// the home folder).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/git/clone.h"
#include "internal/git/discover_clones.h"
#include "internal/git/places.h"
#include "internal/runner/wire.h"

namespace varnel::runner {

class Runner;

// A hub repository as the clone requests name it.
struct Repository {
  std::string id;
  std::string name;
  std::vector<std::string> urls;
};
VARNEL_RECORD(Repository, FIELD(id), FIELD(name), FIELD_OMIT(urls));

// The request fields the clone requests read.
struct CloneAsk {
  std::vector<Repository> repositories;
  std::string work_dir;
  std::string clone_url;
  std::string into;
};
VARNEL_RECORD(CloneAsk, FIELD_OMIT(repositories), FIELD_OMIT(work_dir), FIELD_OMIT(clone_url),
              FIELD_OMIT(into));

struct Place {
  std::string path;
};
VARNEL_RECORD(Place, FIELD(path));

struct Found {
  std::string path;
  std::string repository_id;
  std::string repository;
};
VARNEL_RECORD(Found, FIELD(path), FIELD(repository_id), FIELD(repository));

struct Places {
  std::vector<std::string> folders;
  std::vector<Found> found;
  std::string clone_root;
};
VARNEL_RECORD(Places, FIELD(folders), FIELD(found), FIELD(clone_root));

// The runner's home folder (Options Home, else the user's; "" for none),
// clone root, search roots and the places clones may go.
std::string homeOf(const Runner& r);
std::string cloneRootOf(const Runner& r);
std::vector<std::string> rootsOf(const Runner& r);
git::ClonePlaces clonePlacesOf(Runner& r);
// How the runner's clones run: its environment and clock.
git::CloneOptions cloneOptionsOf(const Runner& r);
git::suggest::Repository toSuggest(const Repository& repo);

// A clone waits at most this long.
inline constexpr Duration kCloneLimit = hours(2);

Response allowRequest(Runner& r, const CloneAsk& ask);
Response cloneRequest(Runner& r, const Context& ctx, const CloneAsk& ask);
Response placesRequest(Runner& r, const CloneAsk& ask);
Response findReposRequest(Runner& r, const Context& ctx);

// An answer record as a response.
template <typename T>
Response answerWith(const T& value) {
  Response resp;
  Result<std::string> text = TryEncodeJson(value);
  if (text) {
    resp.data.text = std::move(*text);
  } else {
    resp.error = "The answer could not be sent.";
  }
  return resp;
}
inline Response answerError(std::string text) { return Response{.error = std::move(text)}; }

// The handlers of the machine's clone requests by kind, from the request
// frame's data.
using DataHandler = std::function<Response(const Context&, const RawJson& data)>;
std::map<std::string, DataHandler> cloneHandlers(Runner& r);

}  // namespace varnel::runner
