// The one client of the Agent Client Protocol: JSON-RPC 2.0, one JSON object
// per line, on an agent's standard input and output. An adapter (Gemini CLI,
// a generic ACP agent, Antigravity) prepares the agent's command and a Spec
// and calls Start; the session it gets back fulfils the agent contract.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace varnel::agent::acp {

// The time limit of the handshake and switch calls, and of authenticate.
inline constexpr Duration kCallLimit = seconds(60);
inline constexpr Duration kAuthLimit = seconds(600);

// The mode mapper's answer: the agent's mode id to set ("" sets nothing) and
// whether every permission request is answered with an allowing option.
struct ModeChoice {
  std::string id;
  bool allow_all = false;
};
// Takes a contract mode and the mode ids the agent offered.
using ModeMapper = std::function<Result<ModeChoice>(const Mode&, const std::vector<std::string>& offered)>;

// What an adapter gives Start.
struct Spec {
  std::string Name;   // begins every error text of the session ("gemini")
  std::string Agent;  // the agent's name in sentences for people ("Gemini")
  // The prepared child: program, arguments and environment. Start sets its
  // folder, pipes and process group.
  ProcessOptions Cmd;
  ModeMapper Mode;     // must be present
  std::string Resume;  // the method that reopens a conversation; "session/load" when empty
  // Extra keys merged into the params of session/new and of the reopening
  // method; a key here replaces cwd or mcpServers.
  boost::json::object Params;
  std::string AuthMethod;                               // when set, authenticate runs right after initialize
  std::function<void(const std::string& link)> SignIn;  // each new sign-in link; may be absent
  Duration AuthTimeout{};                               // kAuthLimit when zero or negative
  std::string NotSignedIn;                              // the sentence when the agent is not signed in
  // Lets the adapter replace a failure of session/new or of the reopening
  // method by its own error; returns nullopt to keep the client's.
  std::function<std::optional<Error>(bool resume, const Error& err)> StartFailed;
  bool Efforts = false;           // model ids carry the effort: "<model>-<effort>"
  std::string MCPSecret;          // never shown in a text for people
  boost::json::array MCPServers;  // the session's MCP servers in ACP form
  bool ConfigOptions = false;     // the agent's configuration options are followed

  // The clock of the call limits and the close grace (the real one when
  // null), and the call limit itself (kCallLimit when zero): tests shorten
  // both.
  const Clock* clock = nullptr;
  Duration CallLimit{};
};

// Runs the child, performs the handshake and returns the running session.
Result<std::unique_ptr<Session>> Start(const Context& ctx, Spec spec, const StartOptions& opts);

// An error answer of the agent; its text is the readable message alone.
struct CallError {
  int code = 0;
  std::string text;
};
// The code of an agent's error answer inside `err`, when it is one.
std::optional<int> CallCode(const Error& err);

// The readable message inside an agent's error text, unwrapping messages
// nested as JSON up to five times.
std::string ErrorText(std::string_view text);

// The session's MCP configuration ({"mcpServers": {...}}) as the ACP list,
// sorted by name, and the bearer token to hide (the "varnel" server's when
// it has one).
struct MCPList {
  boost::json::array servers;
  std::string secret;
};
Result<MCPList> MCPServers(std::string_view config);

// One model as the agent lists it.
struct Model {
  std::string ID;
  std::string Name;
  std::string Description;
};

// The effort levels in ascending order.
const std::vector<std::string>& EffortLevels();

// The model list shown to people, the chosen model and the chosen effort.
struct Offered {
  std::vector<ModelOption> models;
  std::string model;
  std::string effort;
};
Offered Offer(const std::vector<Model>& models, const std::string& current, bool efforts);

// effortOf: the base id, label and effort of a model that encodes one.
struct EffortOf {
  std::string base;
  std::string label;
  std::string effort;
};
std::optional<EffortOf> effortOf(const std::string& id, const std::string& name,
                                 const std::string& description);
std::string effortOfValue(const std::string& value, const std::string& name, const std::string& description);

// One configuration option, kept per category.
struct ConfigValue {
  std::string Value;
  std::string Name;
  std::string Description;
};
struct ConfigOption {
  std::string ID;
  std::string Category;
  std::string Current;
  std::vector<ConfigValue> Values;
};
std::map<std::string, ConfigOption> parseConfig(const boost::json::value* raw);

// Hides the MCP secret, sign-in links and bearer tokens in a text for people.
std::string scrub(std::string_view text, const std::string& secret);
// The host of sign-in links hidden by scrub.
inline constexpr std::string_view kSignInHost = "accounts.google.com";
// The marker before a sign-in link in an agent's output.
inline constexpr std::string_view kSignInMarker = "Open the following link to authenticate the ACP server: ";

// The text's last `n` lines, trimmed.
std::string lastLines(std::string_view text, size_t n);

}  // namespace varnel::agent::acp
