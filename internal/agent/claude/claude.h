// The Claude Code adapter: one `claude` child per agent session, spoken to
// in stream-JSON lines on its standard input and output. The Runner starts
// sessions; the functions below are the pure parts of a launch (arguments,
// environment, read-only and guest rules) and of reading the child's lines,
// kept apart so that they are tested on their own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/agent/contract.h"
#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace varnel::agent::claude {

// The adapter, registered as "claude". A plain record: zero or negative
// durations take their defaults.
class Runner : public agent::Runner,
               public agent::SteerRunner,
               public agent::Mover,
               public agent::Relocator,
               public agent::Cutter {
 public:
  Duration UsageEvery{};  // least time between two plan-usage asks of a session; 5 min
  Duration SteerWait{};   // how long a steered message may wait to be taken up; 30 s
  Duration AskAfter{};    // delay after a turn's result before the usage asks; 1 s
  // The clock that times the waits above and the close grace; the real one
  // when null. Tests give a fake one.
  const Clock* clock = nullptr;

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) override;
  RunnerAbilities abilities() override {
    return {.steer_runner = this, .mover = this, .relocator = this, .cutter = this};
  }
  // Claude Code reads messages while it works on a turn.
  bool Steers() override { return true; }
  // Transcripts (transcript.cc): a conversation follows another login or
  // another working folder, or is rewound before one of the person's
  // prompts.
  Status Move(const std::string& from_config_dir, const std::string& to_config_dir,
              const std::string& session_id) override;
  Status Relocate(const std::string& config_dir, const std::string& new_work_dir,
                  const std::string& session_id) override;
  Result<CutPoint> CutBefore(const std::string& config_dir, const std::string& session_id,
                             const std::string& message_id) override;
};

inline constexpr Duration kUsageEvery = minutes(5);
inline constexpr Duration kSteerWait = seconds(30);
inline constexpr Duration kAskAfter = seconds(1);

// ---- launch ----

// The arguments of a session's `claude`, in their fixed order.
Result<std::vector<std::string>> Args(const StartOptions& opts);
// The session's permission mode as Claude Code names it.
Result<std::string> modeFlag(std::string_view mode);
// The arguments with the system prompt, an inline MCP configuration and
// inline settings moved into 0600 files of `folder`.
Result<std::vector<std::string>> ArgFiles(std::vector<std::string> args, const std::string& folder);
// The environment of any `claude` child: sign-in and provider variables
// removed, the config folder set, the to-do tools switched on.
EnvList Env(EnvList env, const std::string& config_dir);
// The environment of an ordinary or guest session.
EnvList commandEnv(EnvList env, const StartOptions& opts);

// ---- read-only and guest sessions ----

// The read rules every read-only session gets.
extern const std::vector<std::string> HomeDeny;
// The closing arguments of a read-only launch.
Result<std::vector<std::string>> ReadOnlyArgs(const std::string& config_dir,
                                              const std::vector<std::string>& add_dirs);
// The environment of a read-only session.
EnvList ReadOnlyEnv(EnvList env, const std::map<std::string, std::string>& extra);
// Whether any "Read(...)" rule of the list covers the path.
bool DeniedBy(const std::vector<std::string>& rules, const std::string& path, const std::string& home);
bool globCovers(std::string_view pattern, std::string_view path);
bool anyPart(std::string_view path, std::string_view pattern);
// Shell-style match of one path: "*" and "?" stay within a part, "[...]" is
// a class, "\" escapes; a malformed pattern matches nothing.
bool pathMatch(std::string_view pattern, std::string_view path);
// The settings object of a guest session.
// Fails when a folder the rules are made from holds a rule character.
Result<boost::json::object> withGuestSettings(std::optional<boost::json::object> settings,
                                              const StartOptions& opts);
// "/" and the cleaned path.
std::string absRule(std::string_view path);
// Whether `folder` is `path` or lies inside it.
bool coversDir(std::string_view path, std::string_view folder);
// The folder's form inside a rule, or an error when the folder holds a
// character that would change what the rule says; `what` names the session
// kind in that error ("the issue assistant", "a guest session").
Result<std::string> ruleForm(std::string_view folder, std::string_view what);
// The path cleaned as a path joiner cleans it: one slash between parts, no
// "." parts, ".." resolved, no trailing slash.
std::string cleanPath(std::string_view path);

// ---- reading the child's lines ----

// The events of one stream-JSON line; none for a line that carries nothing
// or does not decode. Every event carries `at`.
std::vector<Event> Parse(std::string_view line, WallTime at);
// The same for a line already decoded into `value`.
std::vector<Event> ParseValue(const boost::json::value& value, std::string_view line, WallTime at);
// A message content as text: a string, or the texts of a block list joined.
std::string contentText(const boost::json::value* content);
std::optional<AppPage> appPage(const boost::json::value* content);
// Claude Code's permission mode as the contract's mode; "" when unknown.
std::string modeOf(std::string_view permission_mode);

// Background tasks.
std::optional<Task> taskOf(std::string_view line, bool started);
std::optional<Task> progressOf(std::string_view line);
std::vector<Task> backgroundOf(std::string_view line);

// ---- the control channel ----

// The person's answers added to an AskUserQuestion input; nullopt when none.
std::optional<std::string> withAnswers(std::string_view input,
                                       const std::map<std::string, std::string>& answers);
// What allowing always would grant, from Claude Code's suggestions.
std::string alwaysText(std::string_view suggestions);
// A control request line (without its line break).
std::string controlLine(std::string_view subtype, const boost::json::object* fields);

// ---- capabilities, usage and mentions ----

std::string clip(std::string_view text, size_t n);
std::vector<Command> commandsOf(const boost::json::value& answer);
std::vector<ModelOption> modelsOf(const boost::json::value& answer);
std::optional<Capabilities> initOf(std::string_view line);
std::optional<ContextUsage> contextOf(const boost::json::value& answer);
std::vector<UsageLimit> usageOf(const boost::json::value& answer);
std::optional<PlanExtras> extrasOf(const boost::json::value& answer, WallTime now);
std::vector<std::string> names(const boost::json::value* list);

struct textBlock {
  std::string type;
  std::string text;
};
// A user message's content: the text itself or text blocks.
using Content = std::variant<std::string, std::vector<textBlock>>;
// The content of a typed message: the last mention of a known command or
// skill becomes a slash command in a block of its own.
Content ContentOf(const std::string& text, const std::function<bool(const std::string&)>& known);
// Whether the mention pattern matches anywhere in the text.
bool mentions(std::string_view text);
// One user line (without its line break); `uuid` is left out when empty.
std::string userMessage(std::string_view uuid, const Content& content);

}  // namespace varnel::agent::claude
