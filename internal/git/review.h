// What a session changed, one span at a time (a turn, the branch against
// its base, one commit), the commits a branch holds beyond its base, and
// the status and diff answers of a working copy. Everything here only
// reads the repository; snapshots write a private index of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/git/snapshot.h"

namespace varnel::git {

// The review sub-record of a request.
struct Review {
  std::string source;
  std::string turn;
  std::string next;
  std::string commit;
  std::string base;
  bool ignore_space = false;
  bool names_only = false;
};
VARNEL_RECORD(Review, FIELD_OMIT(source), FIELD_OMIT(turn), FIELD_OMIT(next), FIELD_OMIT(commit),
              FIELD_OMIT(base), FIELD_OMIT(ignore_space), FIELD_OMIT(names_only));

// The remote-tracking facts written inline in the git answers; filled by
// the caller (the origin's facts are read by the commit and push code).
struct Remote {
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};

struct StatusAnswer {
  std::string branch;
  std::vector<ChangedFile> files;
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};
VARNEL_RECORD(StatusAnswer, FIELD(branch), FIELD(files), FIELD(has_origin), FIELD_OMIT(github),
              FIELD_OMIT(base), FIELD(upstream), FIELD(ahead));

struct Diff {
  std::string scope;
  std::string branch;
  std::vector<ChangedFile> files;
  std::string diff;
  bool truncated = false;
  std::string against;
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};
VARNEL_RECORD(Diff, FIELD(scope), FIELD(branch), FIELD(files), FIELD(diff), FIELD(truncated),
              FIELD_OMIT(against), FIELD(has_origin), FIELD_OMIT(github), FIELD_OMIT(base), FIELD(upstream),
              FIELD(ahead));

struct CommitInfo {
  std::string sha;
  std::string summary;
  std::string author;
  int64_t when = 0;
};
VARNEL_RECORD(CommitInfo, FIELD(sha), FIELD(summary), FIELD(author), FIELD(when));

struct Commits {
  std::string against;
  std::vector<CommitInfo> commits;
  bool more = false;
};
VARNEL_RECORD(Commits, FIELD(against), FIELD(commits), FIELD_OMIT(more));

// Writes the remote facts into an answer that carries them inline.
template <typename Answer>
void setRemote(Answer& answer, const Remote& r) {
  answer.has_origin = r.has_origin;
  answer.github = r.github;
  answer.base = r.base;
  answer.upstream = r.upstream;
  answer.ahead = r.ahead;
}

inline constexpr size_t kMaxCommits = 100;

// Waits until no restore point of the thread is still being written; false
// when the limit passed first.
using WaitPoints = std::function<bool(const std::string& thread_id, Duration limit)>;
inline constexpr Duration kReviewWait = seconds(30);

struct Span {
  std::string from;
  std::string to;
};

Result<Span> turnSpan(const Context& ctx, const std::string& top, const std::string& folder,
                      const std::string& thread_id, const Review& review, const WaitPoints& wait);
Result<std::string> baseRef(const Context& ctx, const std::string& top, const std::string& base);
Result<Span> branchSpan(const Context& ctx, const std::string& top, const std::string& folder,
                        const std::string& base_ref);
Result<Span> commitSpan(const Context& ctx, const std::string& top, const std::string& commit);
// The Diff of the review's span; errors are sentences for people. The
// remote facts are left to the caller.
Result<Diff> reviewDiff(const Context& ctx, const std::string& folder, const std::string& thread_id,
                        const Review& review, const WaitPoints& wait);
Result<Commits> listCommits(const Context& ctx, const std::string& folder, const std::string& base);

// The remote facts of a folder, for answers that carry them inline.
using RemoteFacts = std::function<Result<Remote>(const Context& ctx, const std::string& folder)>;

// The status and diff answers of a thread's folder. `turn_base` is the tree
// the thread recorded when its last turn began, for the scope "turn"
// (nullopt: none is known). The status answer carries `remote`'s facts when
// it is set; they are read beside the snapshot, as are the branch and
// HEAD's tree, since none of them depends on it.
Result<StatusAnswer> statusOf(const Context& ctx, const std::string& folder,
                              const std::optional<Review>& review, const RemoteFacts& remote = {});
Result<Diff> diffOf(const Context& ctx, const std::string& folder, const std::string& scope,
                    const std::optional<Review>& review, const std::optional<std::string>& turn_base);

}  // namespace varnel::git
