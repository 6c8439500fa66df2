// The dispatch's entry for `review_diff` and `commits`: one answer per
// request, through the runner's response.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/git/review.h"
#include "internal/host/requests.h"

namespace varnel::runner {

class GitWork;

// The remote facts of a folder; unset: none are added.
using RemoteFunc = std::function<Result<git::Remote>(const Context&, const std::string& folder)>;

// The answer to a `commits` or `review_diff` request in `folder`.
Response reviewAnswer(const Context& ctx, const std::string& thread_id, const std::string& folder,
                      const std::string& kind, const std::optional<git::Review>& review,
                      const RemoteFunc& remote = {});

// Sends that answer once through the runner's respond.
void answerReview(const Context& ctx, GitWork& runner, const std::string& id, const std::string& thread_id,
                  const std::string& folder, const std::string& kind,
                  const std::optional<git::Review>& review, const RemoteFunc& remote = {});

// The handlers of "review_diff" and "commits".
Handlers ReviewHandlers(GitWork& r);

}  // namespace varnel::runner
