/*
 * Turns a request kind and its decoded fields into one Response: an answer record, or a refusal
 * worded for a person. answerFind works in a folder its caller has already chosen, while
 * findRequest starts from the home folder. Both test for the kinds they name and let any other
 * kind fall through to their last branch, so the caller must route only fitting kinds here.
 */
#include "internal/gitwork/git_projects_find.h"

#include "internal/base/text.h"
#include "internal/git/discover.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_clones.h"
#include "internal/gitwork/git_work.h"
#include "internal/host/requests.h"

namespace varnel::runner {

Response answerFind(const Context& ctx, const std::string& kind, const std::string& folder,
                    const FindData& data) {
  if (kind == "file_list") {
    Result<git::Listed> l = git::listFilesUpTo(ctx, folder, git::kMaxFiles);
    if (!l) return link::Refuse("The files could not be listed.");
    return Answer(git::FileList{std::move(l->paths), l->cut});
  }
  if (!data.search || TrimSpace(data.search->query).empty()) return link::Refuse("Write what to search for.");
  const git::SearchAsk& s = *data.search;
  // Counts bytes, so a query of multi-byte letters reaches the limit with fewer characters.
  if (s.query.size() > git::kMaxQuery) return link::Refuse("That is too long to search for.");
  Result<git::Searched> found =
      git::searchFilesUpTo(ctx, folder, s.query, s.case_, s.word, s.regex, git::kMaxMatches);
  if (!found) {
    if (found.error().Is(git::kErrBadPattern)) return link::Refuse(found.error().message());
    return link::Refuse("The files could not be searched.");
  }
  return Answer(git::SearchResult{std::move(found->matches), found->cut});
}

Response findRequest(GitWork& r, const Context& ctx, const std::string& kind, const FindData& data) {
  const std::string home = homeOf(r);
  if (home.empty()) return link::Refuse("This device has no home folder to look in.");
  const RepoAsk ask = data.find_repo.value_or(RepoAsk{});
  if (kind == "dirs") return Answer(git::findrepos::ListDirs(home, ask.path));
  if (kind == "repo_info") {
    Result<git::findrepos::FoundRepo> at = git::findrepos::At(home, ask.path);
    if (!at) return link::Refuse(at.error().message());
    if (ask.allow) {
      // The real path replaces the asked one in both the allowance and the answer, so the two name
      // the same folder even when a link led there.
      std::optional<std::string> real = git::realPath(at->path);
      if (!real) return link::Refuse("The folder " + at->path + " could not be read.");
      at->path = *real;
      r.host().allow(*real);
    }
    return Answer(*at);
  }
  return findReposRequest(r, ctx);
}

}  // namespace varnel::runner
