// What holds a guest session (one someone other than the agent's runner
// asked for) to reading only: a Claude Code new enough to obey it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/host/agents.h"

namespace varnel::runner {

// Whether the Claude Code at `binary` ("claude" when empty) is new enough
// for a guest session.
bool GuestClaudeReady(const Context& ctx, const std::string& binary, const EnvList& env, const Clock& clock);

// Whether `inner` lies in or at `outer`, each taken as given and in its
// real form.
bool Holds(const std::string& outer, const std::string& inner);

// The Claude configuration folders a session could see: the program's own
// (even when empty), then each CLAUDE_CONFIG_DIR of `base` and then of
// `claude_env`.
std::vector<std::string> GuestConfigDirs(const std::string& config_dir, const EnvList& base,
                                         const EnvList& claude_env);

// The paths a guest session working in `work` may not reach: every other
// entry on the way down from the clone root to `work`, the `extra` paths
// and the profile folder holding `state_path`; never a folder holding
// `work`.
std::vector<std::string> GuestDeny(const std::string& work, const std::string& clone_root,
                                   const std::vector<std::string>& extra, const std::string& state_path);

}  // namespace varnel::runner
