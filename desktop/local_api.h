// The core's local API under /desktop/api/ on the window origin, and the
// records it answers with. The window proxy lets only the window reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/net/server.h"

namespace varnel::desktop {

// The fast-shots switch as the window sees it.
struct FastShots {
  bool on = false;
  std::string status = "off";  // "off", "downloading", "ready" or "failed"
  int64_t percent = 0;
  std::string error;
  bool supported = false;
};
VARNEL_RECORD(FastShots, FIELD(on), FIELD(status), FIELD(percent), FIELD_OMIT(error), FIELD(supported));

// The answer of GET /desktop/api/state and of most changes.
struct State {
  bool desktop = true;
  std::string version;
  std::string os = "darwin";
  std::string home;
  std::string hub;
  std::string phase;
  std::string line;
  std::string machine_id;
  std::string machine_name;
  int64_t working = 0;
  int64_t waiting = 0;
  bool paused = false;
  std::vector<std::string> folders;
  bool notifications = false;
  bool keep_awake = false;
  bool ports_off = false;
  bool open_at_login = false;
  std::string token_storage;
  bool browser = false;
  FastShots fast_shots;
};
VARNEL_RECORD(State, FIELD(desktop), FIELD(version), FIELD(os), FIELD(home), FIELD(hub), FIELD(phase),
              FIELD(line), FIELD_OMIT(machine_id), FIELD_OMIT(machine_name), FIELD(working), FIELD(waiting),
              FIELD(paused), FIELD(folders), FIELD(notifications), FIELD(keep_awake), FIELD(ports_off),
              FIELD(open_at_login), FIELD_OMIT(token_storage), FIELD(browser), FIELD(fast_shots));

// The router being built, with GET routes that answer HEAD too.
struct Routes {
  net::Router router;
  void Get(const std::string& path, net::Handler h);
  void Post(const std::string& path, net::Handler h);
};

namespace api {

inline constexpr char kNotJson[] = "Send the request body as application/json.";
inline constexpr char kUnreadable[] = "The request could not be read.";
inline constexpr size_t kBodyLimit = 64 << 10;

// An answer of JSON text with a final line feed.
net::ServerResponse JsonText(int status, std::string json);
template <typename T>
net::ServerResponse Json(int status, const T& v) {
  return JsonText(status, EncodeJson(v));
}
// {"error":{"message":...}}
net::ServerResponse Error(int status, std::string_view message);

// Reads the request's JSON body into `out`; on nullopt the error answer to
// send is returned instead.
template <typename T>
std::optional<net::ServerResponse> ReadJSON(const net::ServerRequest& req, T& out);

// The media type of the request is application/json, and its body is
// within the limit: the body to decode ("{}" for an empty one), or the
// error answer.
struct Body {
  std::string text;
  std::optional<net::ServerResponse> refusal;
};
Body CheckBody(const net::ServerRequest& req, size_t limit = kBodyLimit);

template <typename T>
std::optional<net::ServerResponse> ReadJSON(const net::ServerRequest& req, T& out) {
  Body b = CheckBody(req);
  if (b.refusal) return b.refusal;
  auto decoded = DecodeJson<T>(b.text);
  if (!decoded) return Error(400, kUnreadable);
  out = std::move(*decoded);
  return std::nullopt;
}

// The embedded pages, styles and script by name ("folders.html",
// "app.css", "app.js"); nullopt for any other.
std::optional<std::string_view> Page(std::string_view name);

}  // namespace api

}  // namespace varnel::desktop
