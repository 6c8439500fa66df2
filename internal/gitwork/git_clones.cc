/*
 * Answers the requests that find, allow and clone repositories on this machine. cloneHandlers ties
 * each request kind to a function; those functions take the home folder, clone root and search
 * roots from the small helpers at the top and leave the work to the git package. A folder that
 * passes its check, or a finished clone, is entered in the host's allowed folders, which later
 * clone and places requests read back. Failures go out as refusals with a sentence for the person.
 */
#include "internal/gitwork/git_clones.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/git/discover.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_projects.h"
#include "internal/gitwork/git_projects_find.h"
#include "internal/gitwork/git_work.h"

namespace varnel::runner {

// A home folder set in the options wins over the system's. The result can still be empty, so
// callers that need one must check.
std::string homeOf(const GitWork& r) {
  if (!r.options().Home.empty()) return r.options().Home;
  return HomeDir();
}

std::string cloneRootOf(const GitWork& r) { return r.host().cloneRoot(); }

std::vector<std::string> rootsOf(const GitWork& r) {
  return git::roots(r.options().Roots, homeOf(r), cloneRootOf(r));
}

git::ClonePlaces clonePlacesOf(GitWork& r) {
  return git::ClonePlaces{
      .home = homeOf(r), .clone_root = cloneRootOf(r), .allowed = r.host().allowedFolders()};
}

// The clock is passed as a pointer into r, so the options must not outlive it.
git::CloneOptions cloneOptionsOf(const GitWork& r) {
  return git::CloneOptions{.env = r.options().Env, .clock = &r.clock()};
}

git::suggest::Repository toSuggest(const link::Repository& repo) {
  return git::suggest::Repository{repo.id, repo.name, repo.urls};
}

// Takes exactly one repository: none or two are refused before the folder is looked at.
Response allowRequest(GitWork& r, const Request& ask) {
  if (ask.repositories.size() != 1) return link::Refuse("Name one repository.");
  Result<std::string> real = git::cloneOf(ask.work_dir, toSuggest(ask.repositories[0]));
  if (!real) return link::Refuse(real.error().message());
  // What gets allowed is the resolved path that cloneOf returned, not the folder as the request
  // spelled it.
  r.host().allow(*real);
  return Answer(link::Place{*real});
}

Response cloneRequest(GitWork& r, const Context& ctx, const Request& ask) {
  if (ask.repositories.size() != 1 || ask.clone_url.empty())
    return link::Refuse("Name one repository and where to clone it from.");
  // The clone ends when the caller's context does or when kCloneLimit has passed, whichever comes
  // first.
  ScopedContext limited(WithTimeout(ctx, kCloneLimit, r.clock()));
  Result<std::string> dir = git::cloneInto(limited, cloneOptionsOf(r), clonePlacesOf(r),
                                           toSuggest(ask.repositories[0]), ask.clone_url, ask.into);
  if (!dir) return link::Refuse(dir.error().message());
  // Comes after the clone, so a failed or stopped one leaves no new allowed folder.
  r.host().allow(*dir);
  return Answer(link::Place{*dir});
}

Response placesRequest(GitWork& r, const Request& ask) {
  link::Places p;
  p.folders = r.host().folders();
  p.clone_root = cloneRootOf(r);
  std::vector<git::suggest::Repository> repos;
  for (const link::Repository& repo : ask.repositories) repos.push_back(toSuggest(repo));
  // Each suggestion is taken by reference and not const, because its strings are moved into the
  // answer.
  for (git::suggest::Suggestion& s : git::suggest::Find(rootsOf(r), repos, r.host().allowedFolders())) {
    p.found.push_back(link::Found{std::move(s.path), std::move(s.repository_id), std::move(s.repository)});
  }
  return Answer(p);
}

Response findReposRequest(GitWork& r, const Context& ctx) {
  const std::string home = homeOf(r);
  // Without this check the search would start from an empty path.
  if (home.empty()) return link::Refuse("This device has no home folder to look in.");
  return Answer(git::findrepos::Find(ctx, home));
}

// The handlers keep a reference to r, so r must outlive the returned map.
Handlers cloneHandlers(GitWork& r) {
  auto find = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<git::SearchAsk>> search = link::DecodeSub<git::SearchAsk>(a.req.search);
    Result<std::optional<RepoAsk>> repo = link::DecodeSub<RepoAsk>(a.req.find_repo);
    // Only a part that cannot be decoded is refused here; an empty optional passes on to the
    // request's own function.
    if (!search || !repo) return link::Refuse("The request could not be read.");
    FindData data{.search = *search, .find_repo = *repo};
    // These two kinds look inside the folder of the request; the others are not given that folder.
    if (a.req.kind == "file_list" || a.req.kind == "search")
      return answerFind(ctx, a.req.kind, a.folder, data);
    return findRequest(r, ctx, a.req.kind, data);
  };
  Handlers h;
  h["allow"] = [&r](const Context&, const Ask& a) { return allowRequest(r, a.req); };
  h["clone"] = [&r](const Context& ctx, const Ask& a) { return cloneRequest(r, ctx, a.req); };
  h["places"] = [&r](const Context&, const Ask& a) { return placesRequest(r, a.req); };
  // Five kinds share one handler, which tells them apart by the kind in the request. A new kind
  // added here goes to findRequest unless the test above names it.
  h["find_repos"] = find;
  h["dirs"] = find;
  h["repo_info"] = find;
  h["file_list"] = find;
  h["search"] = find;
  h["start_branches"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<StartBranchesAsk>> ask = link::DecodeSub<StartBranchesAsk>(a.req.start_branches);
    if (!ask) return link::Refuse("The request could not be read.");
    return startBranchesRequest(r, ctx, *ask);
  };
  return h;
}

}  // namespace varnel::runner
