// What hello says of the agents beside their probe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/host/wire.h"

namespace varnel::runner {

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
