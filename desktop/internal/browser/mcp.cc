/*
 * Turns the outcome of browser work into tool results and counts each thread's grants. run puts a
 * time limit on the work, then hands its Answer to Result or its error to Failure. Grant and gone
 * share held_, which tells when a thread's last grant goes.
 */
#include "desktop/internal/browser/mcp.h"

#include "internal/base/text.h"

namespace varnel::desktop::browser {

namespace {

constexpr char kScriptFailed[] = "The script failed.";

}  // namespace

mcp::ToolResult Answer::Result() const {
  mcp::ToolResult r;
  std::string text = own;
  // With own empty, the joined text would start with blank lines; the trim drops them.
  if (!page.empty()) text = std::string(TrimSpace(own + "\n\n" + kPageNotice + "\n\n" + page));
  r.content.push_back({.text = std::move(text)});
  if (!picture.empty()) {
    r.content.push_back({.image = picture, .mime_type = picture_type.empty() ? "image/jpeg" : picture_type});
  }
  return r;
}

mcp::ToolResult Failure(const Error& err) {
  Answer a{.own = std::string(WithoutPrefix(err))};
  // This message is treated as page text, so it goes below the notice.
  if (Is(err, kErrPageError)) a = Answer{.own = kScriptFailed, .page = err.message()};
  mcp::ToolResult r = a.Result();
  r.is_error = true;
  return r;
}

MCP::MCP(Browser& b, Duration timeout) : b_(b), timeout_(timeout) {}

MCP::~MCP() { Close(); }

Status MCP::Start() { return srv_.Start(); }

std::pair<RawJson, std::function<void()>> MCP::Grant(const std::string& thread) {
  {
    MutexLock lock(mu_);
    // Counted before srv_.Grant, so another grant's release meanwhile cannot bring the count to
    // zero.
    ++held_[thread];
  }
  mcp::GrantServer::Granted g = srv_.Grant(toolsFor(thread), [this, thread] { gone(thread); });
  return {std::move(g.entry), std::move(g.revoke)};
}

void MCP::gone(const std::string& thread) {
  bool last = false;
  {
    MutexLock lock(mu_);
    auto it = held_.find(thread);
    if (it == held_.end()) return;
    // Of two grants, the first release leaves 1, the second 0.
    last = --it->second == 0;
    if (last) held_.erase(it);
  }
  if (last) b_.AgentGone(thread);
}

// The grants go without their releases running, so no tab changes hands.
void MCP::Close() { srv_.Close(); }

mcp::ToolResult MCP::run(const Context& ctx,
                         const std::function<Result<Answer>(const Context&)>& work) const {
  ScopedContext limited(WithTimeout(ctx, timeout_));
  // work must heed limited itself; nothing here interrupts it.
  Result<Answer> a = work(limited);
  if (!a) {
    if (Is(a.error(), kErrDeadlineExceeded)) return Failure(kErrPageSlow);
    return Failure(a.error());
  }
  return a->Result();
}

}  // namespace varnel::desktop::browser
