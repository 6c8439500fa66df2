// Which files make up an agent's conversation, and where they go on another
// device. Claude Code and Codex keep their conversations as plain files in
// the agent's folder (the agent home), so a moved session can take its
// conversation along and resume it under the same session id. The sending
// device finds the files (conversationFiles); the receiving device checks
// every name, rewrites every transcript for its own folders and only then
// writes anything (placeConversation).
//
// Problems here are never errors of a request: each is a reason, a short
// lower-case phrase, that turns the move's conversation into a summary.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/devicemove/rewriter.h"

namespace varnel::devicemove {

// The part of a resolved agent program these rules read.
struct AgentProgram {
  std::string config_dir;      // the login's folder; "" for the default
  bool no_config_dir = false;  // the program must not be given one
  std::string error;           // why it cannot be used; "" when it can
};

// What the runner knows that the conversation rules need.
class ConversationHost {
 public:
  virtual ~ConversationHost() = default;
  // The agent program of a provider and account.
  virtual AgentProgram program(const std::string& provider, const std::string& account) const = 0;
  // The home folder for agent logins, as a real path.
  virtual Result<std::string> home() const = 0;
  // The runner's environment: its options' list, else the process's own.
  virtual std::vector<std::string> environment() const = 0;
  // Whether this device has the provider's agent.
  virtual bool hasAgent(const std::string& provider) const = 0;
  // This runner's OS name ("darwin" when the options name none).
  virtual std::string osName() const = 0;
};

// The move's fields a placement reads, named as the request's keys.
struct ConversationMove {
  std::string provider;
  std::string session_id;
  std::string to_provider;
  std::string to_account;
};

// The package manifest's fields about the conversation, named as its keys.
struct ConversationManifest {
  std::string from_os;
  std::string from_home;
  std::string provider;
  std::string session_id;
  std::vector<std::string> conversation;  // names relative to the agent home
  std::string why;
};

// One conversation file on the sending device.
struct convFile {
  std::string rel;  // relative to the agent home, '/' between components
  std::string abs;
};

struct ConversationFiles {
  std::vector<convFile> files;
  std::string home;
  std::string reason;  // empty exactly when the conversation can travel
};

// People's name of a provider ("Claude Code" for "claude").
std::string displayName(std::string_view provider);
// Whether an agent session id may name a file or go into a request.
bool usableSessionID(std::string_view id);

Result<std::string> configDir(const ConversationHost& host, const std::string& provider,
                              const std::string& account);
Result<std::string> agentHome(const ConversationHost& host, const std::string& provider,
                              const std::string& account);

ConversationFiles conversationFiles(const ConversationHost& host, const std::string& provider,
                                    const std::string& account, const std::string& session_id);

// Whether the base name of `name` is a transcript of the session.
bool isTranscript(std::string_view name, std::string_view session_id);

// `path` without its last `count` components; "" when none is left.
std::string parentOf(std::string_view path, int count);

// The pattern of an acceptable Codex rollout name of the session.
std::string codexRollout(std::string_view session_id);

// Where a received conversation file goes, relative to the receiver's agent
// home; "" when the name is not acceptable.
std::string conversationTarget(std::string_view provider, std::string_view session_id, std::string_view name,
                               std::string_view work_dir);

// Places a received conversation: `unpacked` holds "conversation/<name>"
// for the names in `received` (relative to `unpacked`). `made` is told each
// folder or file made, so a dropped handoff can remove it. The answer is a
// reason; empty when the conversation was placed whole.
std::string placeConversation(const ConversationHost& host, const ConversationMove& move,
                              std::vector<Pair> pairs, const std::string& work_dir,
                              const std::string& unpacked, const std::set<std::string>& received,
                              const std::function<void(const std::string&)>& made,
                              const ConversationManifest& manifest);

}  // namespace varnel::devicemove
