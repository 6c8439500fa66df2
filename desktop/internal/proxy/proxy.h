// The window's origin http://127.0.0.1:<port>: the only listener the app's
// window loads from. It lets the window in through one-time start links and
// marks it with a secret cookie, hands the window's own pages and local API
// (everything under /desktop) to the core, and forwards everything else to
// the hub as a streaming reverse proxy that moves the hub's cookies onto the
// loopback origin. It watches the hub session the window carries and tells
// the core when it changes, notices when the window asked for an e-mail
// sign-in link, and marks the hub's pages with the app's class names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/net/http.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"

namespace varnel::desktop::proxy {

// The cookies of the loopback origin.
inline constexpr char kSecretCookie[] = "varnel_desktop";
inline constexpr char kSessionCookie[] = "varnel_session";
inline constexpr char kAccountsCookie[] = "varnel_accounts";

// The window's refusal, which the start-up's probe of an older app knows.
inline constexpr char kOnlyTheWindow[] = "This is only for the Varnel app's own window.";

// Pages up to this size are marked; larger ones pass unmarked.
inline constexpr size_t kMarkLimit = 8 << 20;
// Request bodies the local API reads.
inline constexpr size_t kDesktopBody = 64 << 10;

struct Options {
  // Serves /desktop and /desktop/... for the window (the local API); the
  // body reaches it cut to kDesktopBody + 1 bytes.
  std::shared_ptr<const net::Router> Desktop;
  // Serves /desktop/signed-in, without the window secret; optional. Its
  // request's body is not read.
  net::Handler SignedIn;
  // The hub session seen from the window changed; "" is signed out.
  std::function<void(const std::string& session)> OnSession;
  // The hub accepted the window's request for an e-mail sign-in link.
  std::function<void()> OnLinkRequested;
  // Class names put on each page's html element; empty gives "desktop".
  std::string Classes;
  std::shared_ptr<Logger> Log;   // the default logger when empty
  const Clock* clock = nullptr;  // the real clock when empty (start-link expiry)
  // The connections to the hub; a fresh one when empty.
  std::shared_ptr<net::ReverseProxy> Transport;
};

// The hub as the proxy points at it: scheme ("http" or "https") and host.
struct Target {
  std::string scheme;
  std::string host;  // host[:port]
  std::string Origin() const { return scheme + "://" + host; }
  bool operator==(const Target&) const = default;
};

class Proxy {
 public:
  explicit Proxy(Options o);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Listens on 127.0.0.1:<port> when a port is given (0 or less: none) and
  // on any free port when that fails or none is given, then serves the
  // origin; only the second failure is returned.
  Status Listen(int port);
  // Stops serving, giving requests in flight up to `grace`.
  void Shutdown(Duration grace);

  // "http://127.0.0.1:<port>"; empty before Listen.
  std::string Origin() const;
  int Port() const;
  // The window secret, 64 lower-case hexadecimal digits made once.
  std::string Secret() const { return secret_; }

  // Points the proxy at a hub address (empty: none); an address without a
  // host or of another scheme than http and https is refused with
  // "proxy: %q is not a hub address".
  Status SetTarget(const std::string& address);
  std::optional<Target> GetTarget() const;
  // The last hub session seen from the window.
  std::string Session() const;

  // One-time start links that let the window in and show `next`.
  std::string StartURL(std::string_view next);
  // ... putting `session` into the window.
  std::string StartURLWithSession(std::string_view next, const std::string& session);
  // ... moving the window to another hub with that hub's session.
  std::string StartURLForHub(std::string_view next, const std::string& hub, const std::string& session);

  // The whole origin: the server's front handler.
  void Serve(net::Exchange& ex);
  // Its loop-run part: what needs neither the core nor TLS (the hub's
  // pages and API over plain HTTP, the refusals), on the connection's
  // event loop; the rest is left to Serve.
  void ServeOnLoop(net::LoopExchange& ex);

 private:
  class Hub;
  struct StartKey {
    MonoTime expires;
    std::string session;
    bool switching = false;
    std::string hub;
  };

  std::string startURL(std::string_view next, StartKey key);
  void start(net::Exchange& ex);
  bool hasSecret(const net::Headers& headers) const;
  bool authorized(const net::ServerRequest& req, const std::string& origin) const;
  // Records the window's hub session; true when it changed.
  bool noteSession(const std::string& value);
  // Where a request is served now: the window's own host and origin, and
  // the hub it goes on to (none while starting) with its origin.
  struct Place {
    std::string host, origin;
    std::optional<Target> target;
    std::string hub;
  };
  // Read by every request without the lock: a snapshot, made anew by each
  // change (rare) while the lock is held, of which each thread keeps a
  // copy of its own.
  std::shared_ptr<const Place> place() const;
  void publish() VARNEL_REQUIRES(mu_);

  // Constant after construction.
  const Options o_;
  const Clock& clock_;
  const std::shared_ptr<Logger> log_;
  const std::string secret_;
  const std::shared_ptr<net::ReverseProxy> rp_;

  // Guards the fields below; held only for short reads and writes, never
  // while calling out.
  mutable Mutex mu_;
  std::optional<Target> target_ VARNEL_GUARDED_BY(mu_);
  std::string origin_ VARNEL_GUARDED_BY(mu_);
  std::string host_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, StartKey> keys_ VARNEL_GUARDED_BY(mu_);
  std::string session_ VARNEL_GUARDED_BY(mu_);
  std::string accounts_ VARNEL_GUARDED_BY(mu_);
  std::set<std::string> left_ VARNEL_GUARDED_BY(mu_);
  std::unique_ptr<net::HttpServer> server_ VARNEL_GUARDED_BY(mu_);
  // Of the fields above, published by publish(), with its version, which
  // no other snapshot of any proxy has.
  std::atomic<std::shared_ptr<const Place>> place_;
  std::atomic<uint64_t> version_{0};
};

// A plain-text answer: the text and a line feed.
net::ServerResponse PlainText(int status, std::string_view text);

// Adds `classes` to the page's first html element (see the .cc).
std::string Mark(std::string page, std::string_view classes);

// Go's url.QueryEscape: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// key=value pairs, escaped and joined with "&", in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values);
// The first value of `key` in a raw query, decoded; "" when absent.
std::string QueryValue(std::string_view query, std::string_view key);

// A cookie of a Set-Cookie field: its name and value, and its attributes in
// the order they came.
struct SetCookie {
  std::string name;
  std::string value;
  std::vector<std::pair<std::string, std::string>> attrs;  // name as written, value ("" for flags)
  // Max-Age, when present and a number.
  std::optional<long long> MaxAge() const;
  std::string String() const;
};
// nullopt when the field does not parse as a cookie.
std::optional<SetCookie> ParseSetCookie(std::string_view field);
// The cookies of the request's Cookie fields, in order; malformed ones are
// skipped.
std::vector<std::pair<std::string, std::string>> RequestCookies(const net::Headers& headers);

}  // namespace varnel::desktop::proxy
