// The session browser as the app holds it: the tab registry over the shell
// link, the shell's news of its tabs, the window's routes, and the browser
// tools' MCP server.
#pragma once

#include <memory>
#include <string>

#include "desktop/internal/browser/browser.h"
#include "desktop/seams.h"
#include "internal/base/log.h"
#include "internal/base/workers.h"

namespace varnel::desktop {

namespace shelllink {
class Server;
}

class SessionBrowser : public Browser {
 public:
  // `shell` is the tab host (the shell link's in the app).
  SessionBrowser(std::shared_ptr<browser::Shell> shell, std::shared_ptr<Logger> log);
  ~SessionBrowser() override;

  Status StartMCP() override;
  void CloseMCP() override;
  void Reattach(const Context& ctx) override;
  McpGrant Grant(const std::string& thread_id) override;
  void CloseThread(const std::string& thread_id) override;
  Status Stream(const Context& ctx, const std::string& thread_id, const std::string& tab,
                net::WebSocket& ws) override;
  Status TabNews(const std::string& kind, const RawJson& data) override;
  void Routes(net::Router& router) override;

  browser::Browser& tabs() { return *b_; }

 private:
  const std::shared_ptr<Logger> log_;
  const std::unique_ptr<browser::Browser> b_;
  struct Mcp;
  std::unique_ptr<Mcp> mcp_;
  // The popups' tasks; joined before the registry goes.
  Workers popups_;
};

}  // namespace varnel::desktop
