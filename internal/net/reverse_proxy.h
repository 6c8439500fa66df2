// The streaming reverse proxy: a request that a front handler forwards
// (Exchange::Forward) goes to an upstream with its body streamed as it
// comes, and the upstream's answer comes back the same way, each side
// waiting for the other (a slow reader slows the writer, nothing piles up).
// Any method and path pass; a protocol upgrade (websockets) that the
// upstream accepts becomes a byte pipe both ways. Connections to the
// upstream are kept alive and reused.
//
// What is forwarded and how the answer changes is the caller's, through a
// Forwarding given per request; hop-by-hop fields never reach either hook.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"
#include "internal/net/server.h"

namespace varnel::net {

// The identity of a forwarded request whose upstream ended the connection
// after the request went out and before it answered. What it asked may or
// may not have been done; the proxy sends again on its own only a request
// that asks for nothing to change (GET, HEAD, OPTIONS), so this one was
// not.
extern const Error kErrClosedUnanswered;

// The request on its way to the upstream.
struct OutRequest {
  // Where it goes: "http://host[:port]" or "https://host[:port]".
  std::string upstream;
  std::string method;
  std::string target;  // path and query, as sent to the upstream
  // The incoming fields without the hop-by-hop ones and the framing
  // (Content-Length, Transfer-Encoding), which the proxy writes from the
  // request it read. The Host field is the upstream's host unless the hook
  // sets one.
  Headers headers;
};

// The upstream's answer before anything of it reaches the client.
struct InAnswer {
  int status = 0;
  // Without the hop-by-hop fields and the framing, which the proxy writes
  // from the answer it read.
  Headers headers;
  // Set by Modify: read up to this many bytes of the body before sending
  // anything; when the whole body fits, ModifyBody decides what is sent.
  // A longer body goes on unchanged, the held bytes first.
  size_t hold = 0;
};

class Forwarding {
 public:
  virtual ~Forwarding() = default;
  // Fills the upstream and changes what is sent.
  virtual void Rewrite(OutRequest& out) = 0;
  // May change the answer's status and fields and ask to hold its body; an
  // error takes the answer as failed (Unreachable answers instead).
  virtual Status Modify(InAnswer& answer) {
    (void)answer;
    return OkStatus();
  }
  // The whole held body: what to send instead (its length is sent as the
  // Content-Length). `answer`'s fields may still change.
  virtual std::string ModifyBody(InAnswer& answer, std::string body) {
    (void)answer;
    return body;
  }
  // No answer could be had (dial, send, read, Modify or the held body
  // failed). `client_gone` tells that the client hung up meanwhile. The
  // answer is sent to the client; nullopt sends nothing and ends the
  // connection.
  virtual std::optional<ServerResponse> Unreachable(const Error& err, bool client_gone) = 0;
  // The request failed for its own fault (a head or trailer too long: 431;
  // a body or chunk not well formed: 400), which is its answer; told for
  // the record only.
  virtual void Refused(const Error& err, int status) {
    (void)err;
    (void)status;
  }
  // A context whose end cuts the exchange at once, the client's connection
  // and the upstream's (the one the request was for no longer wants it).
  // Honoured where a worker forwards (Exchange::Forward); by default the
  // background context, which never ends.
  virtual Context Until() { return Context::Background(); }
  // Work the hooks left because it may block (a call out to the rest of
  // the program); null when there is none. A request forwarded on a loop
  // (LoopExchange::Forward) takes it after Rewrite, Modify and ModifyBody
  // and runs it on a thread of its own before it goes on, in the order
  // the hooks left it; hooks that run on a worker may do such work
  // themselves.
  virtual std::function<void()> TakeBlocking() { return nullptr; }
};

class ReverseProxy {
 public:
  struct Options {
    // Idle upstream connections kept per upstream, and for how long.
    size_t max_idle = 64;
    Duration idle_time = seconds(90);
    // Bounds connecting to the upstream (TLS handshake included).
    Duration dial_timeout = seconds(30);
    const Clock* clock = nullptr;  // the real clock when empty
  };

  ReverseProxy();
  explicit ReverseProxy(Options o);
  ~ReverseProxy();
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Idle connections to upstreams, for tests of their reuse.
  size_t Idle() const;
  // Connections dialled so far.
  size_t Dialled() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::net
