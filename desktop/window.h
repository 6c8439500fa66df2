// The window's loopback origin as the core sees it: it listens on the saved
// window port, points at the hub, lets only the app's own window in (the
// secret cookie) and reports the hub session the window carries. The full
// reverse proxy to the hub comes later behind the same interface; until then
// the stand-in answers the window itself and watches the session cookie of
// the window's requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace varnel::desktop {

class Window {
 public:
  virtual ~Window() = default;
  // Points the window at a hub address (http or https, with a host).
  virtual Status SetTarget(const std::string& hub) = 0;
  // Listens on 127.0.0.1:<port> and serves; a port of 0, or one that is
  // taken, gives a free one.
  virtual Status Listen(int port) = 0;
  virtual int Port() const = 0;
  // http://127.0.0.1:<port>
  virtual std::string Origin() const = 0;
  // The window secret, 64 lower-case hexadecimal digits, made once.
  virtual std::string Secret() const = 0;
  // The address that lets the window in and shows `path` ("/" when empty).
  virtual std::string StartURL(std::string_view path) = 0;
  // Ends serving, giving requests in flight up to `grace`.
  virtual void Shutdown(Duration grace) = 0;
};

struct WindowOptions {
  // The hub session seen from the window changed; "" is signed out. Called
  // after the window's own lock is released, on the request's worker.
  std::function<void(const std::string& session)> on_session;
  std::shared_ptr<Logger> log;
};

std::unique_ptr<Window> NewStandInWindow(WindowOptions o);

}  // namespace varnel::desktop
