// The HTTP server: a router of exact paths, path prefixes and websocket
// endpoints, served on worker threads (one per connection) so handlers may
// block; or a front handler run on event loops (LoopHandler), which hands
// the requests it cannot answer without blocking to such workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"

namespace varnel::net {

class WebSocket;

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded
  std::string query;   // raw, without "?"
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
  // Ends when the request's connection closes (watched while a streamed
  // answer is written) or the server stops.
  Context context = Context::Background();
};

struct ServerResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// An answer written piece by piece (an event stream): the head once, then
// each piece sent as it is written, with no length; the connection ends
// after the answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Status Head(int status, const Headers& headers) = 0;
  virtual Status Write(std::string_view piece) = 0;
};
// Answers with Head and Write until it returns; one that never called Head
// is answered 500.
using StreamHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;
// Owns the connection until it returns.
using WebSocketHandler = std::function<void(const ServerRequest&, std::unique_ptr<WebSocket>)>;
// Looks at an upgrade request before it is accepted: nullopt lets it
// through, an answer refuses it (401 for a wrong token, say) and is sent
// instead of 101, with the connection closed after it.
using UpgradeCheck = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

class Router {
 public:
  // An exact path for one method.
  void Handle(std::string method, std::string path, Handler handler);
  // Every path that starts with `prefix`; the longest prefix wins, and an
  // exact path beats any prefix.
  void HandlePrefix(std::string method, std::string prefix, Handler handler);
  // An exact path for one method, answered as a stream.
  void HandleStream(std::string method, std::string path, StreamHandler handler);
  // A websocket endpoint; the upgrade request must be a GET to `path`.
  void HandleWebSocket(std::string path, WebSocketHandler handler);
  // The same, with `check` deciding on each upgrade before it is accepted.
  void HandleWebSocket(std::string path, UpgradeCheck check, WebSocketHandler handler);
  // Every upgrade whose path starts with `prefix`; an exact path wins.
  void HandleWebSocketPrefix(std::string prefix, WebSocketHandler handler);

  // Answers an HTTP request: the matching handler, 405 with an Allow header
  // when the path is known under other methods only, 404 otherwise.
  ServerResponse Serve(const ServerRequest& req) const;
  // The websocket handler for `path`, or nullptr.
  const WebSocketHandler* FindWebSocket(const std::string& path) const;
  // The stream handler for the request's method and path, or nullptr.
  const StreamHandler* FindStream(const ServerRequest& req) const;
  // The refusal of the upgrade check of `req.path`'s endpoint; nullopt when
  // the endpoint has no check or its check lets the upgrade through; a
  // check that throws refuses with 500.
  std::optional<ServerResponse> CheckUpgrade(const ServerRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    StreamHandler stream;  // set for a streamed route, whose handler is empty
  };
  struct WsRoute {
    std::string path;
    bool prefix = false;
    UpgradeCheck check;  // may be empty
    WebSocketHandler handler;
  };
  std::vector<Route> routes_;
  std::vector<WsRoute> ws_routes_;
  const WsRoute* findWs(const std::string& path) const;
};

class ReverseProxy;
class Forwarding;

// One request as a streaming front handler sees it: as soon as its header
// has arrived, before any of its body was read. The handler answers it in
// exactly one of three ways; an exchange left unanswered gets 500.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request's head; its body is empty (ReadBody or Serve reads it).
  virtual const ServerRequest& Request() const = 0;
  // Answers with a whole response.
  virtual void Respond(const ServerResponse& resp) = 0;
  // Reads the body into the request and serves it with `router`,
  // websocket routes included. A body longer than `cap` reaches the
  // handler cut to cap + 1 bytes (so the handler can tell), and the
  // connection ends after the answer. `extra` headers are added to the
  // router's answer where it has none of that name: the route's own wins.
  virtual void Serve(const Router& router, size_t cap, const Headers& extra = {}) = 0;
  // Streams the request to the upstream that `f` names and its answer back
  // (reverse_proxy.h).
  virtual void Forward(ReverseProxy& proxy, Forwarding& f) = 0;
};

using ExchangeHandler = std::function<void(Exchange&)>;

// One request as a loop-run front handler sees it: its header read, on the
// event loop that owns the connection, which serves many connections and
// must never block (no call out to the rest of the program, no lock held
// for long, no waiting). The handler answers at once, forwards the request
// on the loop, or leaves it: a request left unanswered goes with its
// connection to a worker thread, where the blocking front handler sees it
// as if the loop never had (and the connection's later requests too).
// A request that asks for a protocol upgrade goes there without the loop
// handler seeing it.
class LoopExchange {
 public:
  virtual ~LoopExchange() = default;
  // The request's head; its body is unread.
  virtual const ServerRequest& Request() const = 0;
  // Answers with a whole response.
  virtual void Respond(ServerResponse resp) = 0;
  // Streams the request to the plain-HTTP upstream `f` names and the
  // answer back, on the loop, with upstream connections kept per loop.
  // f's hooks run on the loop (Forwarding::TakeBlocking says how work that
  // may block leaves it); an upstream of another scheme is unreachable.
  virtual void Forward(ReverseProxy& proxy, std::unique_ptr<Forwarding> f) = 0;
};

using LoopHandler = std::function<void(LoopExchange&)>;

struct ServerOptions {
  // A request whose header does not arrive within this is dropped; it also
  // bounds how long an idle kept-alive connection waits for the next one.
  Duration header_timeout = seconds(10);
  // A request body that stops arriving for this long (its declared
  // length not reached) ends the connection.
  Duration body_timeout = seconds(10);
  // A client that takes nothing of what is written to it for this long (it
  // neither reads nor closes: its socket's send queue does not shrink) is
  // dropped, with what it was being sent; one that takes a little at a
  // time, at any rate, is not.
  Duration send_timeout = seconds(60);
  // A larger request body is answered 413.
  size_t max_body = 64 << 10;
  // Incoming websocket messages, until the handler sets its own limit.
  size_t websocket_read_limit = 16 << 20;
  // The clock of the header and send limits on workers, the shutdown's
  // grace and the pause after a failed accept; unset: the real clock.
  const Clock* clock = nullptr;
};

class HttpServer {
 public:
  struct Impl;

  // Binds host:port (port 0 picks a free one) and starts serving.
  static Result<std::unique_ptr<HttpServer>> Listen(std::string host, uint16_t port, Router router,
                                                    ServerOptions options = {});
  // The same with a streaming front handler that sees every request first
  // (its body unread, `max_body` not applied).
  static Result<std::unique_ptr<HttpServer>> Listen(std::string host, uint16_t port, ExchangeHandler front,
                                                    ServerOptions options = {});
  // The same with a loop-run front handler that sees every request first,
  // on its connection's event loop (one loop per core this process may
  // run on, at most four), and `front` for the requests it leaves. The
  // loops bound their waits on the real clock, whatever options.clock is.
  static Result<std::unique_ptr<HttpServer>> Listen(std::string host, uint16_t port, LoopHandler loop,
                                                    ExchangeHandler front, ServerOptions options = {});
  uint16_t Port() const;
  // "host:port" as bound.
  std::string Addr() const;
  // Stops accepting, drops idle connections, gives requests in flight up to
  // `grace` to finish, then drops every connection and waits for handlers
  // to return.
  void Shutdown(Duration grace);
  ~HttpServer();

  explicit HttpServer(std::unique_ptr<Impl> impl);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  static Result<std::unique_ptr<HttpServer>> listen(std::string host, uint16_t port, Router router,
                                                    ServerOptions options, ExchangeHandler front,
                                                    LoopHandler loop = nullptr);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::net
