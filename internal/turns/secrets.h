// A thread's agent context (appended prompt, the hub's MCP endpoint, its
// secrets and the person's MCP servers), the private folder its secret
// files live in, model keys and the MCP configuration agents are given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/host/folder_names.h"
#include "internal/host/turn_records.h"
#include "internal/mcp/vars.h"

namespace varnel::runner {

// What a thread's commands share when a later one carries none.
struct AgentContext {
  std::string prompt;
  std::optional<MCP> mcp;
  std::map<std::string, std::string> env;  // secret name to value; files as their paths
  std::map<std::string, RawJson> mcp_servers;
};

// $TMPDIR (else /tmp) + "/varnel-secrets/" + the short id.
std::string secretsDir(const std::string& thread_id);

// Makes the thread's secrets folder, and `varnel-secrets` above it, so that
// no one else can have made or linked them first: made with mode 0700, and
// an existing one must be a real folder of ours that others cannot enter.
Result<std::string> ensureSecretsDir(const std::string& thread_id);

// Writes `data` to `dir/name` exclusively (a file already there is removed
// first, a link is never followed), mode 0600.
Status writeSecretFile(const std::string& dir, const std::string& name, std::string_view data);

// The last element of the trimmed name without leading dots, or `fallback`
// when nothing usable is left.
std::string sanitizeSecretFileName(std::string_view name, const std::string& fallback);

// Writes each file with a valid secret name into the thread's folder
// (files/<name>/<file name>); gives secret name to path. Files that cannot
// be written are skipped.
std::map<std::string, std::string> materializeSecretFiles(const std::string& thread_id,
                                                          const std::vector<SecretFile>& files);

// Removes the thread's secrets folder.
void dropSecrets(const std::string& thread_id);

// Keeps or restores the thread's context, changing `session` in place.
// `kept` is the thread's entry of the caller's table (nullopt: none); the
// caller holds the lock that guards it.
void keepContext(const std::string& thread_id, Session& session, std::optional<AgentContext>& kept);

// `env` with the session's model keys its provider may receive.
std::map<std::string, std::string> withModelKeys(std::map<std::string, std::string> env,
                                                 const Session& session, Logger& log);

// The MCP configuration text, or "" when there is nothing to configure.
// Each of the person's servers becomes an agent's entry with its ${VAR}
// references filled through `lookup`.
std::string mcpConfig(const std::optional<MCP>& hub, const std::map<std::string, RawJson>& extra,
                      const std::map<std::string, RawJson>& servers, const mcp::Lookup& lookup);

// The lookup for a thread's server settings: its kept secrets first, then
// the runner's environment `machine`.
mcp::Lookup mcpVars(const std::optional<AgentContext>& kept, const std::vector<std::string>& machine);

// Writes `text` to mcp.json in the thread's secrets folder and gives its
// path; on failure tells the session why through `progress` and gives
// `fallback`.
std::string mcpConfigFile(const std::string& thread_id, const std::string& text, const std::string& fallback,
                          const std::function<void(const std::string&)>& progress);

}  // namespace varnel::runner
