// A minimal MCP client (protocol revision 2025-06-18) that tries one server:
// the opening handshake and the list of its tools, over a program's
// standard input and output, streamable HTTP, or HTTP with server-sent
// events. Every connection ends with the test.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/link/records.h"

namespace varnel::mcp {

inline constexpr Duration kMCPTestLimit = seconds(20);

struct TestOptions {
  // The runner's environment (NAME=value); references are filled from it
  // alone, and a stdio server inherits it (empty: this process's).
  std::vector<std::string> env;
  // Times the limit below; the real clock when null.
  const Clock* clock = nullptr;
  Duration limit = kMCPTestLimit;
};

// Connects, performs the handshake and lists the tools (at most 10 pages).
// Fails only in the answer: `error` holds the sentence for the person.
link::MCPTested testMCPServer(const Context& ctx, const link::MCPServer& server, const TestOptions& options);

// The sentence for `err`: the deadline's when `deadline` has ended, else
// the error's text capitalised with a full stop.
std::string mcpSentence(const Context& deadline, const Error& err, Duration limit = kMCPTestLimit);

// One event of a server-sent event stream.
struct SseEvent {
  std::string name;
  std::string data;
};

// Reads events from a stream of byte pieces ("" at its end), lines of up
// to `max_line` bytes.
class SseReader {
 public:
  using ReadFunc = std::function<Result<std::string>()>;
  SseReader(ReadFunc read, size_t max_line) : read_(std::move(read)), max_line_(max_line) {}
  // The next event; nullopt at the end of the stream.
  Result<std::optional<SseEvent>> next();

 private:
  // The next line without its ending; nullopt at the end.
  Result<std::optional<std::string>> line();
  ReadFunc read_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace varnel::mcp
