// The hub's file browser, search box and folder picker: `file_list` and
// `search` in a session's folder, `dirs`, `repo_info` and `find_repos` on
// the machine.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/git/find.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class GitWork;

// The request's `find_repo` sub-record.
struct RepoAsk {
  std::string path;
  bool allow = false;
};
VARNEL_RECORD(RepoAsk, FIELD(path), FIELD_OMIT(allow));

// The request fields these kinds read.
struct FindData {
  std::optional<git::SearchAsk> search;
  std::optional<RepoAsk> find_repo;
};
VARNEL_RECORD(FindData, FIELD(search), FIELD(find_repo));

// `file_list` and `search` in the folder the dispatch chose.
Response answerFind(const Context& ctx, const std::string& kind, const std::string& folder,
                    const FindData& data);
// `dirs`, `repo_info` and `find_repos`.
Response findRequest(GitWork& r, const Context& ctx, const std::string& kind, const FindData& data);

}  // namespace varnel::runner
