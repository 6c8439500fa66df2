// What holds a guest session (one someone other than the agent's runner
// asked for) to reading only: a Claude Code new enough to obey it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"

namespace varnel::runner {

// The oldest Claude Code that holds a guest session to reading only.
inline constexpr std::string_view kGuestClaudeVersion = "2.1.319";

// Whether the first word of `version` is at least `minimum`, compared part
// by part as decimal numbers; a part that is no number fails.
bool versionAtLeast(std::string_view version, std::string_view minimum);

// The version `binary --version` prints (its first word that begins with a
// digit after an optional "v"); "" when it says none within 15 s.
std::string ProbeVersion(const Context& ctx, const std::string& binary, const EnvList& env,
                         const Clock& clock);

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
