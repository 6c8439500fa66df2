// The window's browser routes: the event stream of one thread's tabs and the
// person's POST routes (open, go, history, close, release).
#include <optional>

#include <boost/url/parse_query.hpp>

#include "desktop/internal/browser/browser.h"
#include "desktop/internal/browser/page.h"
#include "desktop/internal/browser/routes.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/net/server.h"

namespace varnel::desktop::browser {

const Error kErrBadStep = Error::Sentinel("browser: step is -1, 0 or 1");

namespace {

constexpr char kPrefix[] = "/desktop/api/browser/";
constexpr char kWhichSession[] = "Which session?";
constexpr char kUnreadable[] = "The request could not be read.";
constexpr char kTabClosed[] = "This tab is closed.";
constexpr size_t kBodyLimit = 65536;
constexpr Duration kRouteLimit = seconds(10);

// The first value of `key` in the query, decoded.
std::string queryValue(std::string_view query, std::string_view key) {
  // A query that cannot be parsed reads like a missing key, so the event stream answers it with
  // 400.
  auto params = boost::urls::parse_query(query);
  if (!params) return "";
  for (auto p : *params) {
    if (p.key == key) return std::string(p.value);
  }
  return "";
}

// Parameters and letter case do not count: "Application/JSON; charset=utf-8" is cut at the
// semicolon, trimmed and lowered to application/json. With no semicolon, find gives npos and the
// whole value is taken.
bool jsonMediaType(const net::ServerRequest& req) {
  std::string type(net::HeaderValue(req.headers, "Content-Type"));
  type = std::string(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type == "application/json";
}

}  // namespace

// The shared path of the POST routes: check the media type, decode the body into a Request, run op
// under a deadline, then turn its result into a status. A text gives 200 and an empty optional
// gives 204.
net::ServerResponse Post(const net::ServerRequest& req, Duration limit, const Operation& op) {
  if (!jsonMediaType(req)) return Refusal(400, kUnreadable);
  // One JSON value, read through the limit: an empty body holds none, and
  // what follows the value is never read.
  auto value = FirstJsonValue(std::string_view(req.body).substr(0, kBodyLimit));
  if (!value) return Refusal(400, kUnreadable);
  auto r = DecodeJson<Request>(*value);
  if (!r) return Refusal(400, kUnreadable);
  // Derived from the request's context, so op stops at the limit or when the request ends,
  // whichever comes first.
  ScopedContext ctx(WithTimeout(req.context, limit));
  auto got = op(ctx, *r);
  if (!got) {
    // A missing tab and a missing window have statuses of their own; other errors, such as
    // kErrBadStep, fall through to 400.
    if (Is(got.error(), kErrNoTab)) return Refusal(404, kTabClosed);
    if (Is(got.error(), kErrNoWindow)) return Refusal(503, Words(got.error()));
    return Refusal(400, Words(got.error()));
  }
  if (*got) return AnswerJSON(200, **got);
  return net::ServerResponse{.status = 204};
}

net::ServerResponse Refusal(int status, std::string_view message) {
  std::string body = R"({"error":{"message":)";
  // Writes the quotes and the escapes, which is why the body above stops right after the colon.
  json_detail::AppendString(body, message);
  body += "}}";
  return AnswerJSON(status, std::move(body));
}

net::ServerResponse AnswerJSON(int status, std::string json) {
  json += "\n";
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(json)};
}

// The handlers capture this, so the Browser must outlive the router.
void Browser::Routes(net::Router& router) {
  const std::string p = kPrefix;
  router.HandleStream("GET", p + "events", [this](const net::ServerRequest& req, net::ResponseWriter& w) {
    const std::string thread = queryValue(req.query, "thread");
    if (thread.empty()) {
      // A stream handler returns no response, so the refusal's head and body are written by hand.
      net::ServerResponse no = Refusal(400, kWhichSession);
      if (w.Head(no.status, no.headers)) (void)w.Write(no.body);
      return;
    }
    // From here on each way out has to call stop, both when the head fails and after the loop.
    auto [watch, stop] = WatchThread(thread);
    if (!w.Head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}})) {
      stop();
      return;
    }
    // Runs until Pop has no more to give, as when the request's context ends, or until a write
    // fails because the window has gone.
    for (;;) {
      auto list = watch->Pop(req.context);
      if (!list) break;
      // The blank line closes one server-sent event.
      if (!w.Write("data: " + EncodeJson(*list) + "\n\n")) break;
    }
    stop();
  });
  // A HEAD of the stream gets its head alone.
  router.HandleStream("HEAD", p + "events", [](const net::ServerRequest& req, net::ResponseWriter& w) {
    // Checks the thread as the GET does but starts no watch, so there is nothing to stop.
    if (queryValue(req.query, "thread").empty()) {
      (void)w.Head(400, {{"Content-Type", "application/json"}});
      return;
    }
    (void)w.Head(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}});
  });
  router.Handle("POST", p + "open", [this](const net::ServerRequest& req) {
    return Post(req, kRouteLimit,
                [this](const Context& ctx, const Request& r) -> Result<std::optional<std::string>> {
                  // The new tab goes back as JSON, as the window needs its id for the later
                  // routes.
                  Tab t = TRY(Open(ctx, r.thread, r.url));
                  return EncodeJson(t);
                });
  });
  router.Handle("POST", p + "go", [this](const net::ServerRequest& req) {
    return Post(req, kRouteLimit,
                [this](const Context& ctx, const Request& r) -> Result<std::optional<std::string>> {
                  TRY(GetTab(r.thread, r.id));
                  // The tab and the address are checked before PersonActed, so a refused request
                  // does not count as the person acting.
                  std::string address = TRY(Address(r.url));
                  PersonActed(r.id);
                  TRY(Page(*this, r.thread, r.id).Navigate(ctx, address));
                  return std::nullopt;
                });
  });
  router.Handle("POST", p + "history", [this](const net::ServerRequest& req) {
    return Post(req, kRouteLimit,
                [this](const Context& ctx, const Request& r) -> Result<std::optional<std::string>> {
                  TRY(GetTab(r.thread, r.id));
                  // Checked before the cast to int below, so a large step cannot be narrowed into
                  // a valid one.
                  if (r.step < -1 || r.step > 1) return Fail(kErrBadStep);
                  PersonActed(r.id);
                  TRY(shell().History(ctx, r.id, static_cast<int>(r.step)));
                  return std::nullopt;
                });
  });
  router.Handle("POST", p + "close", [this](const net::ServerRequest& req) {
    return Post(req, kRouteLimit,
                [this](const Context&, const Request& r) -> Result<std::optional<std::string>> {
                  TRY(Close(r.thread, r.id));
                  return std::nullopt;
                });
  });
  router.Handle("POST", p + "release", [this](const net::ServerRequest& req) {
    return Post(req, kRouteLimit,
                [this](const Context&, const Request& r) -> Result<std::optional<std::string>> {
                  TRY(Release(r.thread, r.id));
                  return std::nullopt;
                });
  });
  // The prefix has no slash at its end, unlike kPrefix, because pickRoutes adds "/pick" and
  // "/markup" itself.
  pickRoutes(*this, router, "/desktop/api/browser");
}

}  // namespace varnel::desktop::browser
