// The device MCP server: the device_ tools that this computer's agents use
// to list, start, look at, touch and set up its simulators and emulators.
// Each agent session gets a grant with a tool server of its own, which acts
// for the session's person as fixed when the grant is made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/devices/holds.h"
#include "internal/devices/manager.h"
#include "internal/devices/tool.h"
#include "internal/mcp/grants.h"
#include "internal/mcp/server.h"

namespace varnel::devices {

inline constexpr std::string_view kErrWatchOnly = "devices: you may only watch this device";
inline constexpr std::string_view kErrPersonsPhone =
    "devices: this is a person's own phone; only they can use it, from the Device panel";
inline constexpr std::string_view kErrTooSlow = "devices: the device did not answer in time";
inline constexpr std::string_view kErrTypeLength = "devices: give between 1 and 2000 characters";

class MCP {
 public:
  explicit MCP(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  // Listens on 127.0.0.1 at a free port and serves in the background.
  Status Start() { return srv_.Start(); }
  std::string Host() const { return srv_.Host(); }
  // The "devices" entry of a session's MCP configuration and its revoke.
  // `person` is the session's person ("unknown" when it names none).
  mcp::GrantServer::Granted GrantAs(const std::string& session, const std::string& person);
  // Drops every grant, ends running tool calls and closes the server.
  void Close() { srv_.Close(); }

  // One grant's tool server.
  std::shared_ptr<mcp::ToolServer> tools(const std::string& session, const std::string& person);

 private:
  const std::shared_ptr<Manager> m_;
  mcp::GrantServer srv_;
};

// A failed tool result: the time-out's sentence, or the error's text
// without "devices: ".
mcp::ToolResult failed(const Error& err);
// The device_elements answer.
std::string describeElements(const Elements& e, double width, double height);

}  // namespace varnel::devices
