// File lists and text search in a session's folder, through git where the
// folder is a work tree: both stop git as soon as their limit is reached,
// and say that they stopped early.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::git {

inline constexpr size_t kMaxFiles = 20000;
inline constexpr size_t kMaxQuery = 500;
inline constexpr size_t kMaxMatches = 500;
inline constexpr size_t kMaxMatchText = 400;

// The request's `search` sub-record.
struct SearchAsk {
  std::string query;
  bool case_ = false;  // match case
  bool word = false;   // whole words
  bool regex = false;  // an extended regular expression
};
VARNEL_RECORD(SearchAsk, FIELD(query), FIELD_OMIT_AS(case_, "case"), FIELD_OMIT(word), FIELD_OMIT(regex));

struct FileList {
  std::vector<std::string> files;
  bool truncated = false;
};
VARNEL_RECORD(FileList, FIELD(files), FIELD(truncated));

struct SearchMatch {
  std::string path;
  int64_t line = 0;
  int64_t column = 0;
  std::string text;
};
VARNEL_RECORD(SearchMatch, FIELD(path), FIELD(line), FIELD(column), FIELD(text));

struct SearchResult {
  std::vector<SearchMatch> matches;
  bool truncated = false;
};
VARNEL_RECORD(SearchResult, FIELD(matches), FIELD(truncated));

// "That is not a valid regular expression."
extern const Error kErrBadPattern;

struct Listed {
  std::vector<std::string> paths;
  bool cut = false;
};
Result<Listed> listFilesUpTo(const Context& ctx, const std::string& folder, size_t limit);

struct Searched {
  std::vector<SearchMatch> matches;
  bool cut = false;
};
Result<Searched> searchFilesUpTo(const Context& ctx, const std::string& folder, const std::string& query,
                                 bool match_case, bool word, bool regex, size_t limit);

// True when the folder lies in a git work tree; an error when git never
// ran, which would otherwise list or search it as a plain folder.
Result<bool> inGit(const Context& ctx, const std::string& folder);

// Runs git in `folder` and feeds each non-empty item between `sep` bytes
// of its output to `each` until it returns false: then git is stopped and
// `stopped` is set. Otherwise git's exit status (code -1 when it could not
// run) is kept.
struct Streamed {
  bool stopped = false;
  int code = 0;
  Status err;
};
Streamed stream(const Context& ctx, const std::string& folder, std::vector<std::string> args, char sep,
                const std::function<bool(std::string_view)>& each);

std::optional<SearchMatch> parseMatch(std::string_view line);
std::string cutText(std::string_view text);

}  // namespace varnel::git
