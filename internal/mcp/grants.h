// A loopback MCP server for this computer's own agents: each agent session
// gets a grant, a bearer token of its own and the tool server built for it.
// Only requests whose Host is exactly the listening address and that carry
// no Origin reach a tool server, so a web page cannot call the tools; the
// token picks the grant's tool server. Stateless, JSON answers, 4 MiB
// bodies, 5 s to send the headers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/mcp/server.h"

namespace varnel::net {
class HttpServer;
class Exchange;
}  // namespace varnel::net

namespace varnel::mcp {

inline constexpr std::string_view kOnlyAgents = "This is only for Varnel's agents.";
inline constexpr std::string_view kBadToken = "This token is not valid (any more).";

class GrantServer {
 public:
  static constexpr Duration kHeaderLimit = seconds(5);
  static constexpr size_t kMaxBody = 4 << 20;

  GrantServer() = default;
  ~GrantServer();
  GrantServer(const GrantServer&) = delete;
  GrantServer& operator=(const GrantServer&) = delete;

  // Listens on 127.0.0.1 at a free port and serves in the background.
  Status Start();
  // "127.0.0.1:<port>" once started.
  std::string Host() const { return host_; }

  struct Granted {
    // {"type": "http", "url": "http://<host>/mcp", "headers":
    // {"Authorization": "Bearer <token>"}}
    RawJson entry;
    // Takes the grant away; only its first call does anything, and runs
    // `gone` when given.
    std::function<void()> revoke;
  };
  Granted Grant(std::shared_ptr<ToolServer> tools, std::function<void()> gone = {});
  // Drops every grant, ends running tool calls and closes the server.
  void Close();

 private:
  struct grant {
    std::string token;
    std::shared_ptr<ToolServer> tools;
  };
  std::shared_ptr<grant> granted(std::string_view token) const VARNEL_EXCLUDES(mu_);
  void serve(net::Exchange& ex);

  // Set by Start, constant after it.
  std::unique_ptr<net::HttpServer> srv_;
  std::string host_;
  // Every tool call derives from it, so Close ends them.
  std::pair<Context, CancelFunc> life_ = WithCancel(Context::Background());

  mutable Mutex mu_;  // guards grants_ only, a leaf
  std::vector<std::shared_ptr<grant>> grants_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::mcp
