// The small Claude runs the runner uses where the caller gives none:
// naming a session, writing a commit message and answering a side
// question, each one print-mode run of Claude Code on the login of the
// session's account.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/host/naming.h"
#include "internal/link/request.h"

namespace varnel::runner {

// Names a session: the context, the account, the text to name from, the
// branch rules and the title rules.
using NamerFunc =
    std::function<Result<Naming>(const Context&, const std::string& account, const std::string& text,
                                 const std::string& branch_rules, const std::string& title_rules)>;

// A side question about a session's conversation, and its answer.
using link::SideAnswer;
using link::SideAsk;

// Writes a commit message for a change text.
using CommitWriterFunc = std::function<Result<std::string>(const Context&, const std::string& account,
                                                           const std::string& changes)>;
// Answers a side question in a session's folder.
using SideAskerFunc = std::function<Result<SideAnswer>(const Context&, const std::string& account,
                                                       const std::string& folder, const SideAsk&)>;

class HelperPrograms;
// The built-in small Claude runs, each on the login of the account it is
// given.
NamerFunc haikuName(std::shared_ptr<const HelperPrograms> helpers);
CommitWriterFunc haikuCommit(std::shared_ptr<const HelperPrograms> helpers);
SideAskerFunc forkSide(std::shared_ptr<const HelperPrograms> helpers);

}  // namespace varnel::runner
