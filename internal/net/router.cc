/*
 * Registration fills two tables, one of request routes and one of websocket routes, and the
 * lookups scan them from the first entry on. The server asks FindStream first, then for an upgrade
 * FindWebSocket and CheckUpgrade, and Serve last, which runs a handler or builds the 404, 405 or
 * 426 itself. The tables have no lock and the lookups return pointers into them, so register every
 * route before serving starts.
 */
#include <algorithm>

#include "internal/net/server.h"

namespace varnel::net {

namespace {

ServerResponse plain(int status, std::string text) {
  return ServerResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void Router::HandleStream(std::string method, std::string path, StreamHandler handler) {
  // The whole-answer handler stays null, which is how Serve tells that it cannot call this route.
  routes_.push_back(Route{std::move(method), std::move(path), false, nullptr, std::move(handler)});
}

const StreamHandler* Router::FindStream(const ServerRequest& req) const {
  for (const Route& r : routes_)
    if (r.stream && r.method == req.method && r.path == req.path) return &r.stream;
  return nullptr;
}

void Router::HandleWebSocket(std::string path, WebSocketHandler handler) {
  ws_routes_.push_back(WsRoute{std::move(path), false, nullptr, std::move(handler)});
}

void Router::HandleWebSocket(std::string path, UpgradeCheck check, WebSocketHandler handler) {
  ws_routes_.push_back(WsRoute{std::move(path), false, std::move(check), std::move(handler)});
}

void Router::HandleWebSocketPrefix(std::string prefix, WebSocketHandler handler) {
  ws_routes_.push_back(WsRoute{std::move(prefix), true, nullptr, std::move(handler)});
}

const Router::WsRoute* Router::findWs(const std::string& path) const {
  const WsRoute* best = nullptr;
  for (const WsRoute& r : ws_routes_) {
    // An exact route ends the search even when a prefix matched earlier. Among prefixes the
    // longest wins: "/a/b/c" takes "/a/b/" over "/a/". At equal length the first registered stays.
    if (!r.prefix && r.path == path) return &r;
    if (r.prefix && path.starts_with(r.path) && (best == nullptr || r.path.size() > best->path.size()))
      best = &r;
  }
  return best;
}

ServerResponse Router::Serve(const ServerRequest& req) const {
  auto matches = [&](const Route& r) { return r.prefix ? req.path.starts_with(r.path) : req.path == r.path; };
  // Among the routes for this method and path, an exact path wins, then the
  // longest prefix.
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (!matches(r)) continue;
    if (r.method != req.method) {
      // Remembers each other method once, for the Allow header should no route fit the request's
      // own.
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
      continue;
    }
    // Both size comparisons are strict and an exact best is never replaced, so of two equal routes
    // the first registered serves.
    if (best == nullptr || (!r.prefix && best->prefix) ||
        (r.prefix && best->prefix && r.path.size() > best->path.size()))
      best = &r;
  }
  if (best != nullptr) {
    // A streamed route reached through a whole-answer path.
    if (!best->handler) return plain(500, "Internal Server Error\n");
    return best->handler(req);
  }
  bool ws_path = FindWebSocket(req.path) != nullptr;
  // A websocket handshake is a GET, so a POST to a path with only a websocket route gets 405 with
  // "Allow: GET", not 404.
  if (ws_path && std::find(allowed.begin(), allowed.end(), "GET") == allowed.end()) allowed.push_back("GET");
  if (allowed.empty()) return plain(404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  ServerResponse resp = plain(405, "Method Not Allowed\n");
  resp.headers.emplace_back("Allow", allow);
  if (ws_path && req.method == "GET") {
    // The websocket endpoint was asked for without an upgrade.
    ServerResponse up = plain(426, "Upgrade Required\n");
    up.headers.emplace_back("Upgrade", "websocket");
    return up;
  }
  return resp;
}

const WebSocketHandler* Router::FindWebSocket(const std::string& path) const {
  const WsRoute* r = findWs(path);
  return r ? &r->handler : nullptr;
}

std::optional<ServerResponse> Router::CheckUpgrade(const ServerRequest& req) const {
  const WsRoute* r = findWs(req.path);
  // nullopt lets the upgrade go ahead, so a route without a check accepts every one.
  if (r == nullptr || !r->check) return std::nullopt;
  try {
    return r->check(req);
  } catch (...) {
    // A check that throws refuses the upgrade instead of letting it through.
    return plain(500, "Internal Server Error\n");
  }
}

}  // namespace varnel::net
