// The shell's browser tabs as the session browser reaches them: the tab
// host that turns the browser's four requests into shell messages, and the
// shell's news of its tabs read back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "desktop/internal/browser/browser.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop {

namespace shelllink {
class Server;
}

// The data of every tab request to the shell.
struct TabRequest {
  std::string id;
  std::string url;
  std::string method;
  RawJson params;
  int step = 0;
};
VARNEL_RECORD(TabRequest, FIELD(id), FIELD_OMIT(url), FIELD_OMIT(method), FIELD_OMIT(params), FIELD(step));

// The data of "browser_state", "browser_popup", "browser_person" and
// "browser_log".
struct TabNews {
  std::string id;
  std::string url;
  std::string title;
  bool loading = false;
  std::optional<std::string> error;
  bool can_back = false;
  bool can_forward = false;
  std::string level;
  std::string text;
};
VARNEL_RECORD(TabNews, FIELD(id), FIELD(url), FIELD(title), FIELD(loading), FIELD(error), FIELD(can_back),
              FIELD(can_forward), FIELD(level), FIELD(text));

// The news in a message's data; empty data is an empty record.
Result<TabNews> ReadTabNews(const RawJson& data);

// The tab host over the shell link.
class BrowserShell : public browser::Shell {
 public:
  explicit BrowserShell(std::shared_ptr<shelllink::Server> link) : link_(std::move(link)) {}
  Status Open(const Context& ctx, const std::string& tab, const std::string& address) override;
  // Does not wait; a failure is dropped.
  void Close(const std::string& tab) override;
  Status History(const Context& ctx, const std::string& tab, int step) override;
  // The answer's data is decoded into `result` when given.
  Status CDP(const Context& ctx, const std::string& tab, const std::string& method, const RawJson& params,
             RawJson* result) override;

 private:
  Result<RawJson> ask(const Context& ctx, std::string_view kind, const TabRequest& req) const;
  std::shared_ptr<shelllink::Server> link_;
};

}  // namespace varnel::desktop
