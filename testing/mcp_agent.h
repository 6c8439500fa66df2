// An agent on the MCP SDK's client (testing/peers/mcp_browser_agent.js) as
// a child process: it connects with a server entry, then calls tools by id
// and answers each call as one line.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "testing/support.h"

namespace varnel::testing {

// One answer line of the agent. Wait, Call and List also make one themselves, with only failed
// set, when no answer can be had.
struct McpSaid {
  int64_t id = 0;
  bool error = false;
  std::string text;
  int64_t images = 0;
  std::string failed;
};
VARNEL_RECORD(McpSaid, FIELD(id), FIELD(error), FIELD(text), FIELD(images), FIELD(failed));

// A thread moves the child's output lines into a queue, and the caller's side takes them out in
// next(). said_ has no lock, so calls belong on one thread, and only after Start has returned
// true.
class McpAgent {
 public:
  // Connects with the entry; false with why when it cannot.
  bool Start(const std::string& entry, std::string* why) {
    auto p = Process::Start(Context::Background(),
                            {.argv = {"node", SourceDir() + "/testing/peers/mcp_browser_agent.js", entry},
                             .env = EnvWith(Environ(), {"NODE_PATH=" + NodeModules()}),
                             .pipe_stdin = true,
                             .pipe_stdout = true});
    if (!p) {
      *why = p.error().message();
      return false;
    }
    proc_ = std::move(*p);
    reader_ = std::jthread([this] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(proc_->StdoutFd(), chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        // A read may end in mid-line: of "TOOLS 3\n{"id" the first line is queued and {"id" stays
        // in buf for the next read.
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
          (void)lines_.TryPush(buf.substr(0, nl));
        }
      }
      lines_.Close();
    });
    auto first = next();
    // The first line must be the greeting; "TOOLS 12" sets tools_ to 12. On failure proc_ stays
    // set, so the destructor still ends the child.
    if (!first || !first->starts_with("TOOLS ")) {
      *why = "the agent did not connect: " + (first ? *first : first.error().message()) + proc_->ErrorTail();
      return false;
    }
    tools_ = std::stoi(first->substr(6));
    return true;
  }
  ~McpAgent() {
    if (!proc_) return;
    proc_->CloseStdin();
    proc_->Terminate(seconds(2));
    (void)proc_->Wait();
  }
  bool Send(int64_t id, const std::string& tool, const std::string& args) {
    // tool and args go in unescaped, so args must already be JSON: 7, "open" and {} give
    // {"id":7,"tool":"open","args":{}}.
    return bool(proc_->WriteStdin(R"({"id":)" + std::to_string(id) + R"(,"tool":")" + tool + R"(","args":)" +
                                  args + "}\n"));
  }
  // The answer with this id (others that come first are kept).
  McpSaid Wait(int64_t id) {
    for (;;) {
      // Answers stay in said_, so an id used twice gets its old answer at once; calls and lists
      // need fresh ids from one common range.
      if (auto it = said_.find(id); it != said_.end()) return it->second;
      auto line = next();
      if (!line) return McpSaid{.failed = "the agent went away"};
      auto s = DecodeJson<McpSaid>(*line);
      if (s) said_[s->id] = *s;
    }
  }
  McpSaid Call(int64_t id, const std::string& tool, const std::string& args) {
    if (!Send(id, tool, args)) return McpSaid{.failed = "the agent went away"};
    return Wait(id);
  }
  // "<name>|ro or rw|<description>" lines, as the SDK lists them.
  McpSaid List(int64_t id) {
    if (!proc_->WriteStdin(R"({"id":)" + std::to_string(id) + R"(,"list":true})" + "\n")) {
      return McpSaid{.failed = "the agent went away"};
    }
    return Wait(id);
  }
  int tools() const { return tools_; }

 private:
  Result<std::string> next() {
    // The limit is for one line; Wait starts it anew with each line it takes.
    ScopedContext limit(WithTimeout(Context::Background(), seconds(60)));
    return lines_.Pop(limit);
  }
  std::unique_ptr<Process> proc_;
  Queue<std::string> lines_{1024};
  // Declared after proc_ and lines_, so it is joined before they are destroyed; its thread uses
  // both.
  std::jthread reader_;
  std::map<int64_t, McpSaid> said_;
  int tools_ = 0;
};

}  // namespace varnel::testing
