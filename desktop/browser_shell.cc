/*
 * Turns the browser's tab calls into messages on the shell link and decodes the shell's news of
 * its tabs. Open, History and CDP go through ask, which waits for the answer and hands its error
 * to the caller, while Close only sends.
 */
#include "desktop/browser_shell.h"

#include "desktop/internal/shelllink/server.h"

namespace varnel::desktop {

Result<TabNews> ReadTabNews(const RawJson& data) {
  // Empty text is not valid JSON, so it has to be answered before the decoder sees it.
  if (data.text.empty()) return TabNews{};
  return DecodeJson<TabNews>(data.text);
}

// No shell, or one that went away before it answered, is the browser's own
// kErrNoWindow; every other error passes through.
Result<RawJson> BrowserShell::ask(const Context& ctx, std::string_view kind, const TabRequest& req) const {
  if (!link_) return Fail(browser::kErrNoWindow);
  Result<RawJson> answer = link_->CallRaw(ctx, kind, RawJson{EncodeJson(req)});
  if (!answer && Is(answer.error(), shelllink::kErrNoWindow)) return Fail(browser::kErrNoWindow);
  return answer;
}

Status BrowserShell::Open(const Context& ctx, const std::string& tab, const std::string& address) {
  TRY(ask(ctx, "browser_open", TabRequest{.id = tab, .url = address}));
  return OkStatus();
}

void BrowserShell::Close(const std::string& tab) {
  if (link_) (void)link_->Send("browser_close", RawJson{EncodeJson(TabRequest{.id = tab})});  // best effort
}

Status BrowserShell::History(const Context& ctx, const std::string& tab, int step) {
  TRY(ask(ctx, "browser_history", TabRequest{.id = tab, .step = step}));
  return OkStatus();
}

Status BrowserShell::CDP(const Context& ctx, const std::string& tab, const std::string& method,
                         const RawJson& params, RawJson* result) {
  RawJson data = TRY(ask(ctx, "browser_cdp", TabRequest{.id = tab, .method = method, .params = params}));
  // An error has already returned above, so the caller's result changes only on success.
  if (result) *result = std::move(data);
  return OkStatus();
}

}  // namespace varnel::desktop
