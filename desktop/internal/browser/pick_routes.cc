// The window's pick routes: a pick or a mark-up waits in the tab for the
// person for up to 5 minutes; the window's cancel ends what the page keeps
// drawn.
#include "desktop/internal/browser/browser.h"
#include "desktop/internal/browser/routes.h"
#include "desktop/internal/pagepick/pick.h"
#include "desktop/internal/pagepick/script.h"

namespace varnel::desktop::browser {
namespace {

// The browser's tabs as picking sees them.
class pickTabs : public pagepick::PickTabs {
 public:
  explicit pickTabs(Browser& b) : b_(b) {}
  // Only the lookup's failure matters here, and GetTab's own error is handed on.
  Status Has(const std::string& thread, const std::string& tab) override {
    TRY(b_.GetTab(thread, tab));
    return OkStatus();
  }
  // The two errors for a missing tab or window, which Post answers with 404 and 503.
  bool Passed(const Error& err) override { return Is(err, kErrNoTab) || Is(err, kErrNoWindow); }
  void PersonActed(const std::string& tab) override { b_.PersonActed(tab); }
  Result<RawJson> CDP(const Context& ctx, const std::string& tab, const std::string& method,
                      const std::string& params) override {
    RawJson out;
    TRY(b_.shell().CDP(ctx, tab, method, RawJson{params}, &out));
    return out;
  }

 private:
  // Not owned: a pickTabs lives for one request, and the Browser must outlive it.
  Browser& b_;
};

// An empty result becomes a 204 in Post. `whole` returns the full answer, otherwise it is reduced
// to a Picked first.
Result<std::optional<std::string>> picked(Browser& b, const Context& ctx, const Request& r,
                                          const std::string& mode, bool whole) {
  pickTabs tabs(b);
  Result<pagepick::Answer> a = pagepick::RunPick(ctx, tabs, pagepick::kPickScript, r.thread, r.id, mode);
  if (!a) {
    // A pick that was ended is no failure, so the window gets a 204 and no message.
    if (Is(a.error(), pagepick::kErrPickEnded)) return std::nullopt;
    return Fail(a.error());
  }
  if (whole) return a->JSON();
  return pagepick::Picked::Of(*a).JSON();
}

}  // namespace

// The handlers hold b by reference, so the Browser must live as long as the router.
void pickRoutes(Browser& b, net::Router& mux, const std::string& prefix) {
  mux.Handle("POST", prefix + "/pick", [&b](const net::ServerRequest& req) {
    return Post(req, pagepick::kPickTime, [&b](const Context& ctx, const Request& r) {
      // `multi` decides both the mode and the shape: true runs "elements" and returns the whole
      // answer, false runs "single" and returns the reduced one.
      return picked(b, ctx, r, r.multi ? "elements" : "single", r.multi);
    });
  });
  mux.Handle("POST", prefix + "/markup", [&b](const net::ServerRequest& req) {
    return Post(req, pagepick::kPickTime,
                [&b](const Context& ctx, const Request& r) { return picked(b, ctx, r, "markup", true); });
  });
  mux.Handle("POST", prefix + "/pick/cancel", [&b](const net::ServerRequest& req) {
    // Answers 204 whether or not a pick was open.
    return Post(req, pagepick::kPickTime, [&b](const Context&, const Request& r) {
      pickTabs tabs(b);
      pagepick::ending(tabs, r.thread, r.id, pagepick::kCancelExpression);
      return Result<std::optional<std::string>>(std::nullopt);
    });
  });
}

}  // namespace varnel::desktop::browser
