// What the window's browser routes share with the pick routes and the live
// view: the answers they write.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/server.h"

namespace varnel::desktop::browser {

extern const Error kErrBadStep;  // "browser: step is -1, 0 or 1"

// {"error":{"message":...}} with the status.
net::ServerResponse Refusal(int status, std::string_view message);
// The JSON text and a line feed, as application/json.
net::ServerResponse AnswerJSON(int status, std::string json);

}  // namespace varnel::desktop::browser
