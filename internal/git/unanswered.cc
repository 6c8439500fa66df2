/*
 * Searches an error's chain of causes for a git run that gave no answer.
 */
#include "internal/git/unanswered.h"

#include <string>

#include "internal/base/context.h"
#include "internal/git/run.h"

namespace varnel::git {

std::optional<Error> unanswered(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Matches the link directly above the sentinel, so sentences wrapped around it further out are
    // dropped from what is passed on.
    const Error* cause = e->cause();
    // The could-not-start sentence wraps the bare sentinel.
    if (cause != nullptr && cause->cause() == nullptr && cause->Is(kErrGitNotStarted)) return *e;
  }
  if (err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded)) return err;
  return std::nullopt;
}

Error saidOr(const Error& err, std::string_view sentence) {
  return unanswered(err).value_or(Error(std::string(sentence)));
}

}  // namespace varnel::git
