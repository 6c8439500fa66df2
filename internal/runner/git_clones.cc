/*
 * Answers the machine requests about clones by turning the runner's options and the asked
 * repositories into calls of the git package, and their results into responses. cloneHandlers ties
 * each request kind to its function and decodes the data first. A folder that was picked or cloned
 * goes through Runner::allow, which adds it to the configured folders and reports the new list.
 * The handlers keep a reference to the Runner, so it must outlive them.
 */
#include "internal/runner/git_clones.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/git/discover.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

std::string homeOf(const Runner& r) {
  if (!r.options().Home.empty()) return r.options().Home;
  return HomeDir();
}

std::string cloneRootOf(const Runner& r) { return git::cloneRoot(r.options().CloneRoot, homeOf(r)); }

std::vector<std::string> rootsOf(const Runner& r) {
  const std::string home = homeOf(r);
  return git::roots(r.options().Roots, home, git::cloneRoot(r.options().CloneRoot, home));
}

git::ClonePlaces clonePlacesOf(Runner& r) {
  return git::ClonePlaces{.home = homeOf(r), .clone_root = cloneRootOf(r), .allowed = r.allowedFolders()};
}

git::CloneOptions cloneOptionsOf(const Runner& r) {
  return git::CloneOptions{.env = r.options().Env, .clock = &r.clock()};
}

git::suggest::Repository toSuggest(const Repository& repo) {
  return git::suggest::Repository{repo.id, repo.name, repo.urls};
}

void Runner::allow(const std::string& folder) {
  // One change of the list at a time, as allowAll does.
  MutexLock serial(allow_mu_);
  std::vector<std::string> configured = folders();
  // Being allowed is not enough to skip the change: a folder that is allowed but not itself in the
  // configured list is still added to it.
  if (allowed(folder) && std::find(configured.begin(), configured.end(), folder) != configured.end()) return;
  configured.push_back(folder);
  // The callback has to come first, because the next line moves the list away.
  if (o_.OnFolders) o_.OnFolders(configured);
  SetFolders(std::move(configured));
}

std::vector<std::string> Runner::allowedFolders() {
  MutexLock lock(mu_);
  return folders_;
}

Response allowRequest(Runner& r, const CloneAsk& ask) {
  if (ask.repositories.size() != 1) return answerError("Name one repository.");
  // The folder that joins the list is the one cloneOf gives back, not the text of the request, and
  // a folder it refuses is never allowed.
  Result<std::string> real = git::cloneOf(ask.work_dir, toSuggest(ask.repositories[0]));
  if (!real) return answerError(real.error().message());
  r.allow(*real);
  return answerWith(Place{*real});
}

Response cloneRequest(Runner& r, const Context& ctx, const CloneAsk& ask) {
  if (ask.repositories.size() != 1 || ask.clone_url.empty())
    return answerError("Name one repository and where to clone it from.");
  // The limit sits on top of the caller's context, so the clone ends at whichever comes first.
  ScopedContext limited(WithTimeout(ctx, kCloneLimit, r.clock()));
  Result<std::string> dir = git::cloneInto(limited, cloneOptionsOf(r), clonePlacesOf(r),
                                           toSuggest(ask.repositories[0]), ask.clone_url, ask.into);
  if (!dir) return answerError(dir.error().message());
  r.allow(*dir);
  return answerWith(Place{*dir});
}

Response placesRequest(Runner& r, const CloneAsk& ask) {
  Places p;
  p.folders = r.folders();
  p.clone_root = cloneRootOf(r);
  std::vector<git::suggest::Repository> repos;
  for (const Repository& repo : ask.repositories) repos.push_back(toSuggest(repo));
  for (git::suggest::Suggestion& s : git::suggest::Find(rootsOf(r), repos, r.allowedFolders())) {
    p.found.push_back(Found{std::move(s.path), std::move(s.repository_id), std::move(s.repository)});
  }
  return answerWith(p);
}

Response findReposRequest(Runner& r, const Context& ctx) {
  const std::string home = homeOf(r);
  if (home.empty()) return answerError("This device has no home folder to look in.");
  return answerWith(git::findrepos::Find(ctx, home));
}

std::map<std::string, DataHandler> cloneHandlers(Runner& r) {
  // Missing or unreadable data becomes an empty ask instead of an error. `allow` and `clone` then
  // refuse it with their own sentence, while `places` still answers with the folders and the clone
  // root.
  auto withAsk = [](const RawJson& data) -> CloneAsk {
    if (data.empty()) return {};
    Result<CloneAsk> ask = DecodeJson<CloneAsk>(data.text);
    return ask ? std::move(*ask) : CloneAsk{};
  };
  return {
      {"allow", [&r, withAsk](const Context&, const RawJson& d) { return allowRequest(r, withAsk(d)); }},
      {"clone",
       [&r, withAsk](const Context& ctx, const RawJson& d) { return cloneRequest(r, ctx, withAsk(d)); }},
      {"places", [&r, withAsk](const Context&, const RawJson& d) { return placesRequest(r, withAsk(d)); }},
      {"find_repos", [&r](const Context& ctx, const RawJson&) { return findReposRequest(r, ctx); }},
  };
}

}  // namespace varnel::runner
