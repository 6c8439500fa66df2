// What the window's browser routes share with the pick routes and the live
// view: the answers they write.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/net/server.h"

namespace varnel::desktop::browser {

class Browser;

// The body of the window's POST routes.
struct Request {
  std::string thread;
  std::string id;
  std::string url;
  int64_t step = 0;
  bool multi = false;
};
VARNEL_RECORD(Request, FIELD(thread), FIELD(id), FIELD(url), FIELD(step), FIELD(multi));

// An answer value (JSON text) or nothing, and the operation's error.
using Operation = std::function<Result<std::optional<std::string>>(const Context&, const Request&)>;

// Reads the body (JSON media type, at most 65,536 bytes, one Request) and
// runs the operation under the request's context limited to `limit`:
// 200 with its value, 204 without one; kErrNoTab 404 "This tab is closed.",
// kErrNoWindow 503, another error 400, each with its words.
net::ServerResponse Post(const net::ServerRequest& req, Duration limit, const Operation& op);

// The pick, markup and pick/cancel routes under the prefix.
void pickRoutes(Browser& b, net::Router& mux, const std::string& prefix);

extern const Error kErrBadStep;  // "browser: step is -1, 0 or 1"

// {"error":{"message":...}} with the status.
net::ServerResponse Refusal(int status, std::string_view message);
// The JSON text and a line feed, as application/json.
net::ServerResponse AnswerJSON(int status, std::string json);

}  // namespace varnel::desktop::browser
