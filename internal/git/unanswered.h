// Errors that helpers pass up from git runs that never gave an answer. A
// helper that turns git's failure into a sentence of its own ("no such
// branch", "the changes could not be read") must not do so when git could
// not even be started or the context's end stopped it: that failure says
// nothing about the folder, and the person is told what really happened.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace varnel::git {

// The error to pass on when `err` holds a git run that never answered:
// the could-not-start sentence itself, or `err` when the context ended;
// nothing when git ran, so the caller's own reading of the failure holds.
std::optional<Error> unanswered(const Error& err);
// The caller's sentence for a failure git answered, else the run's error.
Error saidOr(const Error& err, std::string_view sentence);

}  // namespace varnel::git
