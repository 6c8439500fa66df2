// Helper runs: short one-off runs of Claude Code for a thread (naming, side
// chats, commit messages) use the same program, login and provider runtime
// as the thread they serve, and never show the runtime's secret values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/link/provider_runtime.h"
#include "internal/runner/neighbours.h"

namespace varnel::runner {

// Marks the context of a helper run as serving `thread_id`.
Context WithHelperThread(const Context& ctx, std::string thread_id);
// The thread a helper run serves, or "".
std::string HelperThread(const Context& ctx);

// The Claude Code program for `account`, with the marked thread's runtime
// applied when it is one of "claude" for exactly that account. `runtimeOf`
// gives a thread's kept runtime.
Program helperProgram(
    const Context& ctx, Programs* programs, const std::string& account,
    const std::function<std::optional<link::ProviderRuntime>(const std::string&)>& runtimeOf);

// The environment of a helper run: `base` without the login variables when
// no configuration folder applies, with the program's own variables last.
EnvList helperEnv(const Program& program, const EnvList& base);

// `text` with each of the program's variable values longer than 5 bytes
// replaced by six bullets.
std::string mask(const Program& program, std::string text);

}  // namespace varnel::runner
