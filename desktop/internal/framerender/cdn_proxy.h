// The Riradur server's only way out: a loopback CONNECT proxy that reaches
// the CDN hosts on port 443 and refuses everything else.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/tcp.h"

namespace varnel::desktop::framerender {

// Whether "host:port" is a CDN host, exactly, on port "443".
bool allowedTarget(const std::string& target);
// "Varnel: frames reach only A, B and C."
std::string Refusal();

// Opens the outbound connection of an allowed target.
using ProxyDial =
    std::function<Result<std::unique_ptr<net::Conn>>(const Context&, const std::string& target)>;

class CdnProxy {
 public:
  // Listens on 127.0.0.1 at a free port; `dial` unset dials the target
  // with a 10 s limit.
  static Result<std::unique_ptr<CdnProxy>> Start(ProxyDial dial = nullptr);
  // Closes the listener and every tunnel, and waits for their tasks.
  ~CdnProxy();
  // "127.0.0.1:<port>".
  std::string Addr() const;
  void Stop();

  struct State;

 private:
  explicit CdnProxy(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace varnel::desktop::framerender
