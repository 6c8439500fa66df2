// One event of an agent's stream. It is also the data of every "event"
// frame on the hub link, so its keys and omit rules are fixed: the optional
// keys are left out when false, zero, empty or absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/mode.h"
#include "internal/base/clock.h"
#include "internal/base/record.h"
#include "internal/link/records.h"

namespace varnel::agent {

// What happened.
using Kind = std::string;

inline constexpr std::string_view kKindStarted = "started";
inline constexpr std::string_view kKindMode = "mode";
inline constexpr std::string_view kKindText = "text";
inline constexpr std::string_view kKindTextDelta = "text_delta";
inline constexpr std::string_view kKindThinking = "thinking";
inline constexpr std::string_view kKindReasoning = "reasoning";
inline constexpr std::string_view kKindToolCall = "tool_call";
inline constexpr std::string_view kKindToolResult = "tool_result";
inline constexpr std::string_view kKindPermission = "permission";
inline constexpr std::string_view kKindTurnDone = "turn_done";
inline constexpr std::string_view kKindLimits = "limits";
inline constexpr std::string_view kKindCompact = "compact";
inline constexpr std::string_view kKindTask = "task";
inline constexpr std::string_view kKindTaskProgress = "task_progress";
inline constexpr std::string_view kKindBackground = "background";
inline constexpr std::string_view kKindFallback = "fallback";
inline constexpr std::string_view kKindSteered = "steered";
inline constexpr std::string_view kKindCapabilities = "capabilities";
inline constexpr std::string_view kKindContext = "context";
inline constexpr std::string_view kKindProgress = "progress";
inline constexpr std::string_view kKindExited = "exited";

// A rate-limit window report.
struct Limits {
  std::string window;
  double utilization = 0;
  WallTime resets_at;
  bool allowed = false;
  std::string status;
  friend bool operator==(const Limits&, const Limits&) = default;
};
VARNEL_RECORD(Limits, FIELD(window), FIELD(utilization), FIELD(resets_at), FIELD(allowed),
              FIELD_OMIT(status));

// True when the window refused the agent; false for an absent report.
bool Reached(const std::optional<Limits>& limits);

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  int cache_ttl_seconds = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
VARNEL_RECORD(Usage, FIELD(input_tokens), FIELD(output_tokens), FIELD(cache_creation_tokens),
              FIELD(cache_read_tokens), FIELD_OMIT(cache_ttl_seconds));

struct ModelUsage {
  std::string model;
  Usage usage;
  double cost_usd = 0;
  friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};
VARNEL_RECORD(ModelUsage, FIELD(model), FIELD(usage), FIELD_OMIT(cost_usd));

// A model the person can choose, with its reasoning-effort levels; the
// machine's agent list on the hub link carries the same record.
using ModelOption = link::ModelOption;

struct Command {
  std::string name;
  std::string description;
  std::string argument_hint;
  friend bool operator==(const Command&, const Command&) = default;
};
VARNEL_RECORD(Command, FIELD(name), FIELD_OMIT(description), FIELD_OMIT(argument_hint));

struct Plugin {
  std::string name;
  std::string source;
  friend bool operator==(const Plugin&, const Plugin&) = default;
};
VARNEL_RECORD(Plugin, FIELD(name), FIELD_OMIT(source));

struct MCPServer {
  std::string name;
  std::string status;
  friend bool operator==(const MCPServer&, const MCPServer&) = default;
};
VARNEL_RECORD(MCPServer, FIELD(name), FIELD_OMIT(status));

// What a session offers.
struct Capabilities {
  std::string model;
  std::vector<ModelOption> models;
  std::vector<Command> commands;
  std::vector<std::string> skills;
  std::vector<std::string> agents;
  std::vector<Plugin> plugins;
  std::vector<MCPServer> mcp_servers;
};
VARNEL_RECORD(Capabilities, FIELD_OMIT(model), FIELD_OMIT(models), FIELD(commands), FIELD(skills),
              FIELD(agents), FIELD(plugins), FIELD(mcp_servers));

struct ContextCategory {
  std::string id;
  std::string name;
  int tokens = 0;
  std::string kind;
  friend bool operator==(const ContextCategory&, const ContextCategory&) = default;
};
VARNEL_RECORD(ContextCategory, FIELD(id), FIELD(name), FIELD(tokens), FIELD(kind));

// Context-window use.
struct ContextUsage {
  std::string model;
  std::vector<ContextCategory> categories;
  int total_tokens = 0;
  int max_tokens = 0;
  double percentage = 0;
  std::optional<bool> auto_compact;
  int auto_compact_at = 0;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};
// Written by hand: `auto_compact` is always written, null when absent.
boost::json::value ToJson(const ContextUsage& u);
Status FromJson(const boost::json::value& v, ContextUsage& out);

// One plan usage limit.
struct UsageLimit {
  std::string kind;
  std::string label;
  double percent = 0;
  std::string resets_at;
  std::string severity;
  bool active = false;
  friend bool operator==(const UsageLimit&, const UsageLimit&) = default;
};
VARNEL_RECORD(UsageLimit, FIELD(kind), FIELD_OMIT(label), FIELD(percent), FIELD_OMIT(resets_at),
              FIELD_OMIT(severity), FIELD(active));

struct ExtraUsage {
  bool enabled = false;
  std::optional<double> percent;
  friend bool operator==(const ExtraUsage&, const ExtraUsage&) = default;
};
// Written by hand: `percent` is always written, null when absent.
boost::json::value ToJson(const ExtraUsage& e);
Status FromJson(const boost::json::value& v, ExtraUsage& out);

struct ResetCredits {
  int available = 0;
  std::string next_expires_at;
  friend bool operator==(const ResetCredits&, const ResetCredits&) = default;
};
VARNEL_RECORD(ResetCredits, FIELD(available), FIELD_OMIT(next_expires_at));

// Extra usage and banked resets of the plan.
struct PlanExtras {
  std::optional<ExtraUsage> extra_usage;
  std::optional<ResetCredits> reset_credits;
  friend bool operator==(const PlanExtras&, const PlanExtras&) = default;
};
VARNEL_RECORD(PlanExtras, FIELD(extra_usage), FIELD(reset_credits));

// True for an absent record or one with neither part.
bool Empty(const std::optional<PlanExtras>& extras);

// A compaction's state.
struct Compact {
  std::string status;
  std::string trigger;
  int pre_tokens = 0;
  int post_tokens = 0;
  friend bool operator==(const Compact&, const Compact&) = default;
};
VARNEL_RECORD(Compact, FIELD(status), FIELD_OMIT(trigger), FIELD_OMIT(pre_tokens), FIELD_OMIT(post_tokens));

// One sub-task or background job.
struct Task {
  std::string id;
  std::string tool_id;
  std::string type;
  std::string description;
  std::string status;
  std::string summary;
  bool background = false;
  int tools = 0;
  std::int64_t ms = 0;
  int tokens = 0;
  std::string last_tool;
  friend bool operator==(const Task&, const Task&) = default;
};
VARNEL_RECORD(Task, FIELD(id), FIELD_OMIT(tool_id), FIELD_OMIT(type), FIELD_OMIT(description),
              FIELD_OMIT(status), FIELD_OMIT(summary), FIELD_OMIT(background), FIELD_OMIT(tools),
              FIELD_OMIT(ms), FIELD_OMIT(tokens), FIELD_OMIT(last_tool));

// A switch to the fallback model.
struct Fallback {
  std::string from;
  std::string to;
  std::string why;
  friend bool operator==(const Fallback&, const Fallback&) = default;
};
VARNEL_RECORD(Fallback, FIELD(from), FIELD(to), FIELD_OMIT(why));

// An HTML page that a tool returned.
struct AppPage {
  std::string uri;
  std::string html;
  friend bool operator==(const AppPage&, const AppPage&) = default;
};
VARNEL_RECORD(AppPage, FIELD(uri), FIELD(html));

struct Event {
  Kind kind;
  WallTime at;
  std::string session_id;
  std::string model;
  Mode mode;
  std::string text;
  std::string tool_id;
  std::string tool;
  RawJson input;  // passed on unchanged
  std::string output;
  bool ok = false;
  std::string request_id;
  std::optional<Limits> limits;
  double cost_usd = 0;
  std::optional<Usage> usage;
  std::vector<ModelUsage> models;
  std::optional<Capabilities> capabilities;
  std::optional<ContextUsage> context;
  std::vector<UsageLimit> plan_limits;
  std::optional<PlanExtras> plan_extras;
  std::optional<Compact> compact;
  bool more = false;   // on turn_done: another turn follows at once
  std::string parent;  // the tool call that started the sub-agent; "" for the main agent
  std::optional<Task> task;
  std::vector<Task> tasks;
  std::optional<Fallback> fallback;
  std::string always;  // on permission: what answering "always" would allow
  std::optional<AppPage> app;
};
VARNEL_RECORD(Event, FIELD(kind), FIELD(at), FIELD_OMIT(session_id), FIELD_OMIT(model), FIELD_OMIT(mode),
              FIELD_OMIT(text), FIELD_OMIT(tool_id), FIELD_OMIT(tool), FIELD_OMIT(input), FIELD_OMIT(output),
              FIELD_OMIT(ok), FIELD_OMIT(request_id), FIELD_OMIT(limits), FIELD_OMIT(cost_usd),
              FIELD_OMIT(usage), FIELD_OMIT(models), FIELD_OMIT(capabilities), FIELD_OMIT(context),
              FIELD_OMIT(plan_limits), FIELD_OMIT(plan_extras), FIELD_OMIT(compact), FIELD_OMIT(more),
              FIELD_OMIT(parent), FIELD_OMIT(task), FIELD_OMIT(tasks), FIELD_OMIT(fallback),
              FIELD_OMIT(always), FIELD_OMIT(app));

}  // namespace varnel::agent
