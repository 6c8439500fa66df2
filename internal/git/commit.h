// Committing everything in a working copy, pushing its branch, moving a
// base branch on origin forward to it (never merging files here), bringing
// origin's new commits in by fast-forward only, and the remote-tracking
// facts the hub shows beside a branch. Callers hold the checkout lock;
// every refusal is a sentence for people.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/git/review.h"
#include "internal/link/request.h"

namespace varnel::git {

#define VARNEL_REMOTE_FIELDS \
  FIELD(has_origin), FIELD_OMIT(github), FIELD_OMIT(base), FIELD(upstream), FIELD(ahead)

// The answers of `commit`, `push` and `merge`, and the request's `merge`
// record, as the hub link has them.
using Commit = link::Commit;
using Push = link::Push;
using Merged = link::Merged;
using MergeAsk = link::MergeAsk;

// The answer of `pull`.
struct Pulled {
  std::string branch;
  int64_t commits = 0;
  bool has_origin = false;
  std::string github;
  std::string base;
  bool upstream = false;
  int64_t ahead = 0;
};
VARNEL_RECORD(Pulled, FIELD(branch), FIELD(commits), VARNEL_REMOTE_FIELDS);

// The answer of `commit_message`.
struct CommitMessage {
  std::string message;
};
VARNEL_RECORD(CommitMessage, FIELD(message));

#undef VARNEL_REMOTE_FIELDS

// An example address in the identity sentence.
inline constexpr std::string_view kExampleEmail = "you@example.com";

Result<Commit> commit(const Context& ctx, const std::string& folder, const std::string& message);
Result<Push> push(const Context& ctx, const std::string& folder);
Result<Merged> merge(const Context& ctx, const std::string& folder, const std::string& branch,
                     const std::string& base);
Result<Pulled> pull(const Context& ctx, const std::string& folder);
// The remote facts of `folder`'s checkout; the run's error when git could
// not be asked.
Result<Remote> remoteOf(const Context& ctx, const std::string& folder);
// "owner/name" of a GitHub repository address, else "".
std::string GitHubSlug(std::string_view address);
// What a commit writer is given: the last subjects and the patch of every
// change, untracked files included.
Result<std::string> changesForMessage(const Context& ctx, const std::string& folder);

}  // namespace varnel::git
