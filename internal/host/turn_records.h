// The hub-link records of a thread's commands: the session settings that
// "start" and "send" carry, and the small commands' data. The keys are the
// hub's; sub-records that other parts of the runner read are kept raw.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/mode.h"
#include "internal/base/record.h"
#include "internal/link/provider_runtime.h"

namespace varnel::runner {

// The hub's MCP server for one session.
struct MCP {
  std::string url;
  std::string token;
  friend bool operator==(const MCP&, const MCP&) = default;
};
VARNEL_RECORD(MCP, FIELD(url), FIELD(token));

// A secret delivered as a file.
struct SecretFile {
  std::string name;
  std::string file_name;
  Bytes data;
};
VARNEL_RECORD(SecretFile, FIELD(name), FIELD(file_name), FIELD(data));

// One attached file of a message.
struct Attachment {
  std::string id;
  std::string name;
  std::string content_type;
  std::int64_t size = 0;
  std::string folder;
};
VARNEL_RECORD(Attachment, FIELD(id), FIELD(name), FIELD(content_type), FIELD(size), FIELD_OMIT(folder));

// The agent-session settings that Start and Send embed: their keys stand at
// the top level of the frame's data.
struct Session {
  std::string provider;
  std::string model;
  std::string effort;
  agent::Mode mode;
  std::string folder;
  std::string session_id;
  std::string account;
  bool guest = false;
  bool company = false;
  std::string append_system_prompt;
  std::optional<MCP> mcp;
  std::string person;
  std::optional<agent::AutoCompact> auto_compact;
  std::string fallback_model;
  std::map<std::string, std::string> env;
  std::vector<SecretFile> secret_files;
  bool no_secrets = false;
  std::string resume_from;
  std::string resume_at;
  std::string turn;
  bool read_only = false;
  std::optional<link::ProviderRuntime> runtime;
  // The person's MCP servers by name, in their own form.
  std::map<std::string, RawJson> mcp_servers;
  std::map<std::string, std::string> model_keys;
  std::string key_refusal;
};

#define VARNEL_SESSION_FIELDS                                                                            \
  FIELD(provider), FIELD_OMIT(model), FIELD_OMIT(effort), FIELD(mode), FIELD(folder), FIELD(session_id), \
      FIELD_OMIT(account), FIELD_OMIT(guest), FIELD_OMIT(company), FIELD_OMIT(append_system_prompt),     \
      FIELD(mcp), FIELD_OMIT(person), FIELD(auto_compact), FIELD_OMIT(fallback_model), FIELD_OMIT(env),  \
      FIELD_OMIT(secret_files), FIELD_OMIT(no_secrets), FIELD_OMIT(resume_from), FIELD_OMIT(resume_at),  \
      FIELD_OMIT(turn), FIELD_OMIT(read_only), FIELD(runtime), FIELD_OMIT(mcp_servers),                  \
      FIELD_OMIT(model_keys), FIELD_OMIT(key_refusal)

VARNEL_RECORD(Session, VARNEL_SESSION_FIELDS);

// Data of "start" and "chief_turn_start".
struct Start : Session {
  bool worktree = false;
  std::string branch;
  std::string text;
  bool typed = false;
  RawJson chief;
  RawJson project;
  std::string repository_id;
  RawJson skills;
  bool name = false;
  std::vector<Attachment> attachments;
  std::map<std::string, std::string> fork_from;
  std::string side_of;
  RawJson actions;
  std::string branch_prefix;
  std::string branch_rules;
  std::string title_rules;
  RawJson branches;
};
VARNEL_RECORD(Start, VARNEL_SESSION_FIELDS, FIELD(worktree), FIELD_OMIT(branch), FIELD(text),
              FIELD_OMIT(typed), FIELD_OMIT(chief), FIELD_OMIT(project), FIELD_OMIT(repository_id),
              FIELD_OMIT(skills), FIELD_OMIT(name), FIELD_OMIT(attachments), FIELD_OMIT(fork_from),
              FIELD_OMIT(side_of), FIELD_OMIT(actions), FIELD_OMIT(branch_prefix), FIELD_OMIT(branch_rules),
              FIELD_OMIT(title_rules), FIELD_OMIT(branches));

// Data of "send".
struct Send : Session {
  bool resume = false;
  std::string text;
  std::vector<Attachment> attachments;
  bool quiet = false;
  bool typed = false;
  bool compact_first = false;
};
VARNEL_RECORD(Send, VARNEL_SESSION_FIELDS, FIELD(resume), FIELD(text), FIELD_OMIT(attachments),
              FIELD_OMIT(quiet), FIELD_OMIT(typed), FIELD_OMIT(compact_first));

#undef VARNEL_SESSION_FIELDS

struct ModeData {
  agent::Mode mode;
};
VARNEL_RECORD(ModeData, FIELD(mode));

struct ModelData {
  std::string model;
  std::string effort;
};
VARNEL_RECORD(ModelData, FIELD(model), FIELD(effort));

struct ReplyData {
  std::string request_id;
  bool allow = false;
  bool always = false;
  std::string message;
  std::map<std::string, std::string> answers;
};
VARNEL_RECORD(ReplyData, FIELD(request_id), FIELD(allow), FIELD(always), FIELD_OMIT(message),
              FIELD_OMIT(answers));

struct StopData {
  std::string turn;
};
VARNEL_RECORD(StopData, FIELD_OMIT(turn));

struct RestartData {
  bool force = false;
};
VARNEL_RECORD(RestartData, FIELD_OMIT(force));

// A secret put with the "secret" request, and its answer.
struct SecretValue {
  std::string name;
  std::string value;
};
VARNEL_RECORD(SecretValue, FIELD(name), FIELD(value));

struct SecretRequest {
  std::optional<SecretValue> secret;
};
VARNEL_RECORD(SecretRequest, FIELD(secret));

struct SecretPut {
  std::string path;
};
VARNEL_RECORD(SecretPut, FIELD(path));

// The turns (and steered messages) of a company session that will not run.
struct TurnsDropped {
  std::vector<std::string> turns;
};
VARNEL_RECORD(TurnsDropped, FIELD(turns));

// A message put into the turn under way, and the answer to it.
struct SteerMessage {
  std::string id;
  std::string text;
  std::vector<Attachment> attachments;
};
VARNEL_RECORD(SteerMessage, FIELD(id), FIELD(text), FIELD_OMIT(attachments));

struct SteerRequest {
  std::optional<SteerMessage> steer;
};
VARNEL_RECORD(SteerRequest, FIELD_OMIT(steer));

struct Steered {
  std::string outcome;  // "taken" or "no_turn"
  bool after_tool = false;
};
VARNEL_RECORD(Steered, FIELD(outcome), FIELD_OMIT(after_tool));

}  // namespace varnel::runner
