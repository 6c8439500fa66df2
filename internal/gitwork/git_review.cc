/*
 * Answers the "commits" and "review_diff" requests, which share one function and differ only in
 * the kind passed along. ReviewHandlers decodes the review and returns the Response, while
 * answerReview sends the same answer through the host for callers that hold a request id. No
 * checkout lock is taken here.
 */
#include "internal/gitwork/git_review.h"

#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_work.h"
#include "internal/link/request.h"

namespace varnel::runner {

Response reviewAnswer(const Context& ctx, const std::string& thread_id, const std::string& folder,
                      const std::string& kind, const std::optional<git::Review>& review,
                      const RemoteFunc& remote) {
  // A request without a review is answered as a default one, so the code below needs no check for
  // it.
  const git::Review asked = review.value_or(git::Review{});
  if (kind == "commits") {
    Result<git::Commits> commits = git::listCommits(ctx, folder, asked.base);
    if (!commits) return Response{.error = commits.error().message()};
    return Answer(*commits);
  }
  // The wait for the thread's restore points does not watch the request's
  // deadline: a point still being written is worth its 30 s.
  auto wait = [](const std::string& thread, Duration limit) { return pointsBeingKept().wait(thread, limit); };
  // Any kind other than "commits" ends up here. The wait is handed over as a function, so
  // reviewDiff decides when to call it.
  Result<git::Diff> diff = git::reviewDiff(ctx, folder, thread_id, asked, wait);
  if (!diff) return Response{.error = diff.error().message()};
  if (remote) {
    Result<git::Remote> facts = remote(ctx, folder);
    // Failing remote facts replace the finished diff with an error; a missing remote function just
    // leaves them out.
    if (!facts) return Response{.error = facts.error().message()};
    git::setRemote(*diff, *facts);
  }
  return Answer(*diff);
}

void answerReview(const Context& ctx, GitWork& runner, const std::string& id, const std::string& thread_id,
                  const std::string& folder, const std::string& kind,
                  const std::optional<git::Review>& review, const RemoteFunc& remote) {
  runner.host().respond(id, thread_id, reviewAnswer(ctx, thread_id, folder, kind, review, remote));
}

Handlers ReviewHandlers(GitWork& r) {
  auto review = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<git::Review>> asked = link::DecodeSub<git::Review>(a.req.review);
    if (!asked) return link::Refuse(std::string(kRequestUnreadable));
    return reviewAnswer(ctx, a.frame.thread_id, a.folder, a.req.kind, *asked,
                        r.options().GitOperations.remote);
  };
  Handlers h;
  h["review_diff"] = review;
  h["commits"] = review;
  return h;
}

}  // namespace varnel::runner
