// The answers of the git requests of a session's folder: branches and
// checkout, commit, push and merge, pulls and commit messages. Each returns
// its one answer; the actions that change a checkout run under its lock.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/git/checkout.h"
#include "internal/git/commit.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class GitWork;

// The handlers of "branches", "checkout", "pull" and "commit_message".
Handlers GitHandlers(GitWork& r);
// The commit, push and merge operations and the remote facts over git.
GitOps GitOperations();

// `branches`, and `checkout` when `ask_checkout` is set.
Response branchAnswer(GitWork& r, const Context& ctx, const std::string& thread_id, const std::string& folder,
                      bool ask_checkout, const std::optional<git::CheckoutAsk>& ask);
Response pullAnswer(GitWork& r, const Context& ctx, const std::string& folder);
Response commitMessageAnswer(GitWork& r, const Context& ctx, const std::string& thread_id,
                             const std::string& folder, const std::string& account);

}  // namespace varnel::runner
