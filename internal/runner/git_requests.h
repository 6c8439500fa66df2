// The answers of the git requests of a session's folder: branches and
// checkout, commit, push and merge, pulls and commit messages. Each returns
// its one answer; the actions that change a checkout run under its lock.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/git/checkout.h"
#include "internal/git/commit.h"
#include "internal/runner/wire.h"

namespace varnel::runner {

class Runner;

// `branches`, and `checkout` when `ask_checkout` is set.
Response branchAnswer(Runner& r, const Context& ctx, const std::string& thread_id, const std::string& folder,
                      bool ask_checkout, const std::optional<git::CheckoutAsk>& ask);
Response commitAnswer(Runner& r, const Context& ctx, const std::string& folder, const std::string& message);
Response pushAnswer(Runner& r, const Context& ctx, const std::string& folder);
Response mergeAnswer(Runner& r, const Context& ctx, const std::string& folder,
                     const std::optional<git::MergeAsk>& ask);
Response pullAnswer(Runner& r, const Context& ctx, const std::string& folder);
Response commitMessageAnswer(Runner& r, const Context& ctx, const std::string& thread_id,
                             const std::string& folder, const std::string& account);

}  // namespace varnel::runner
