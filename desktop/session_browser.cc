/*
 * Joins one tab registry to the agents' tool server, the remote viewers and the shell, mostly by
 * passing calls on. Agents reach the registry through the MCP server, viewers through Stream, and
 * the shell's reports come in through TabNews, which sorts them by kind. Opening a popup is the
 * one step handed to a worker.
 */
#include "desktop/session_browser.h"

#include "desktop/browser_shell.h"
#include "desktop/internal/browser/live.h"
#include "desktop/internal/browser/mcp.h"
#include "internal/net/server.h"

namespace varnel::desktop {

namespace {

constexpr Duration kPopupLimit = seconds(10);
constexpr Duration kToolLimit = seconds(15);

}  // namespace

struct SessionBrowser::Mcp {
  explicit Mcp(browser::Browser& b) : server(b, kToolLimit) {}
  browser::MCP server;
};

// The order matters: the registry takes the logger, and the tool server refers to the registry. A
// null log falls back to the default logger.
SessionBrowser::SessionBrowser(std::shared_ptr<browser::Shell> shell, std::shared_ptr<Logger> log)
    : log_(log ? std::move(log) : Logger::Default()),
      b_(std::make_unique<browser::Browser>(browser::Options{.shell = std::move(shell), .log = log_})),
      mcp_(std::make_unique<Mcp>(*b_)) {}

// Popup tasks use the registry and the logger through this, so they are joined while both still
// exist.
SessionBrowser::~SessionBrowser() {
  mcp_->server.Close();
  (void)popups_.JoinAll();
}

Status SessionBrowser::StartMCP() { return mcp_->server.Start(); }

void SessionBrowser::CloseMCP() { mcp_->server.Close(); }

void SessionBrowser::Reattach(const Context& ctx) { b_->Reattach(ctx); }

McpGrant SessionBrowser::Grant(const std::string& thread_id) {
  auto [entry, release] = mcp_->server.Grant(thread_id);
  return {.entry = std::move(entry), .release = std::move(release)};
}

void SessionBrowser::CloseThread(const std::string& thread_id) { b_->CloseThread(thread_id); }

Status SessionBrowser::Stream(const Context& ctx, const std::string& thread_id, const std::string& tab,
                              net::WebSocket& ws) {
  std::unique_ptr<browser::Conn> conn = browser::WebSocketConn(ws);
  return browser::Stream(*b_, ctx, thread_id, tab, *conn);
}

Status SessionBrowser::TabNews(const std::string& kind, const RawJson& data) {
  desktop::TabNews n = TRY(ReadTabNews(data));
  if (kind == "browser_state") {
    b_->Changed(n.id, browser::State{.url = n.url,
                                     .title = n.title,
                                     .loading = n.loading,
                                     .error = n.error.value_or(""),
                                     .can_back = n.can_back,
                                     .can_forward = n.can_forward});
  } else if (kind == "browser_popup") {
    popups_.Reap();
    // The task holds its own copy of the news because it can outlive this call. The caller does
    // not wait for the popup, so a failure is only logged.
    Status started = popups_.Start([this, n] {
      ScopedContext ctx(WithTimeout(Context::Background(), kPopupLimit));
      if (Status st = b_->Popup(ctx, n.id, n.url); !st) {
        log_->Info("desktop: a page's new tab was not opened", {{"err", st.error()}});
      }
    });
    if (!started) log_->Info("desktop: a page's new tab was not opened", {{"err", started.error()}});
  } else if (kind == "browser_person") {
    b_->PersonActed(n.id);
  } else if (kind == "browser_log") {
    b_->Logged(n.id, n.level, n.text);
  }
  // An unknown kind also ends here with success; only unreadable data gives an error.
  return OkStatus();
}

void SessionBrowser::Routes(net::Router& router) { b_->Routes(router); }

}  // namespace varnel::desktop
