// What hello says of the agents beside their probe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/host/wire.h"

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

// True when the login folder holds one of Claude Code's marker files.
bool isConfigFolder(const std::string& dir);
// The same for Codex.
bool isCodexFolder(const std::string& dir);
// True when a file named exactly "<session id>.jsonl" lies in a folder of
// the login's projects folder. An id that could name another file (a path
// part, a pattern character) matches nothing.
bool hasTranscript(const std::string& folder, const std::string& session_id);
// Sets `steers` on each agent whose adapter takes steering.
void withSteers(std::vector<Agent>& agents,
                const std::map<std::string, std::shared_ptr<agent::Runner>>& adapters);

}  // namespace varnel::runner
