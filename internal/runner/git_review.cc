#include "internal/runner/git_review.h"

#include "internal/runner/git_points.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

void answerReview(const Context& ctx, Runner& runner, const std::string& id, const std::string& thread_id,
                  const std::string& folder, const std::string& kind,
                  const std::optional<git::Review>& review, const RemoteFunc& remote) {
  const git::Review asked = review.value_or(git::Review{});
  if (kind == "commits") {
    Result<git::Commits> commits = git::listCommits(ctx, folder, asked.base);
    if (!commits) return runner.respond(id, thread_id, Response{.error = commits.error().message()});
    return runner.respondWith(id, thread_id, *commits);
  }
  // The wait for the thread's restore points does not watch the request's
  // deadline: a point still being written is worth its 30 s.
  auto wait = [](const std::string& thread, Duration limit) { return pointsBeingKept().wait(thread, limit); };
  Result<git::Diff> diff = git::reviewDiff(ctx, folder, thread_id, asked, wait);
  if (!diff) return runner.respond(id, thread_id, Response{.error = diff.error().message()});
  if (remote) git::setRemote(*diff, remote(ctx, folder));
  runner.respondWith(id, thread_id, *diff);
}

}  // namespace varnel::runner
