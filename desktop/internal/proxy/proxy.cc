#include "desktop/internal/proxy/proxy.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "internal/base/format.h"
#include "internal/base/html.h"
#include "internal/base/json.h"
#include "internal/base/random.h"

namespace varnel::desktop::proxy {

namespace {

constexpr Duration kStartKeyLife = seconds(60);
constexpr Duration kHeaderTimeout = seconds(10);
constexpr char kSessionLife[] = "2592000";  // 30 days, in seconds
constexpr char kAccountsPath[] = "/api/v1/auth/";

constexpr char kWrongHost[] = "This address is only for the Varnel app's window.";
constexpr char kLinkUsed[] = "This link has been used. Open Varnel from its icon.";
constexpr char kBadHub[] = "That hub's address is not valid.";
constexpr char kStarting[] = "Varnel is starting. Try again in a moment.";
// This text and the two below are format strings whose "{}" Unreachable fills with the hub's host.
constexpr char kUnreachable[] = "Varnel at {} could not be reached. Check your connection.";
constexpr char kNoDescriptors[] =
    "Varnel at {} could not be reached: this computer has too many files open. Try again in a moment.";
constexpr char kClosedUnanswered[] =
    "Varnel at {} closed the connection before it answered. What you asked may or may not have been done: "
    "look before you try it again.";

// Why no answer of the hub's could be had, as the window is told.
enum class Missed {
  kNoAnswer,            // the hub did not answer
  kTooManyFiles,        // this computer could open no connection
  kClosedBeforeAnswer,  // the hub closed the connection after the request went out
};

// An error other than the two named ones counts as no answer.
Missed missed(const Error& err) {
  if (Is(err, net::kErrNoDescriptors)) return Missed::kTooManyFiles;
  if (Is(err, net::kErrClosedUnanswered)) return Missed::kClosedBeforeAnswer;
  return Missed::kNoAnswer;
}

net::ServerResponse jsonError(int status, std::string_view code, std::string_view message) {
  // AppendString has to write the quotes as well, as the literals around it have none.
  std::string body = R"({"error":{"code":)";
  json_detail::AppendString(body, code);
  body += R"(,"message":)";
  json_detail::AppendString(body, message);
  body += "}}\n";
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The page a window gets while the hub does not answer; it tries again by
// itself every 5 seconds.
// Out of descriptors, or after the hub closed the connection unanswered,
// it says so instead of blaming the connection.
std::string outOfReachPage(std::string_view host, Missed why) {
  // The host is put into markup, so it is escaped; the reason is one of three fixed phrases.
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\" class=\"desktop\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"5\">\n<title>Varnel</title>\n"
      "<link rel=\"stylesheet\" href=\"/desktop/app.css\">\n</head>\n<body>\n<main class=\"card\">\n"
      "<h1>Varnel is out of reach</h1>\n"
      "<p>{} {}; this page tries again by itself.</p>\n"
      "</main>\n</body>\n</html>\n",
      EscapeHTML(host),
      why == Missed::kTooManyFiles ? "could not be reached: this computer has too many files open"
      : why == Missed::kClosedBeforeAnswer
          ? "closed the connection before it answered. What you asked may or may not have been done"
          : "did not answer. Check your connection");
}

// A next path that could leave the origin becomes "/".
std::string cleanNext(std::string_view next) {
  // Browsers read "//name" and "/\name" as another host, so a leading "/" alone is not enough.
  // "/a?b=1" passes unchanged.
  if (next.empty() || next[0] != '/' || next.starts_with("//") || next.starts_with("/\\")) return "/";
  return std::string(next);
}

// An empty max_age leaves the attribute out, so the cookie ends with the browser's session; "0"
// deletes it. There is no Secure attribute, since the proxy's origin is plain http. Name and value
// are written as given.
std::string cookieLine(std::string_view name, std::string_view value, std::string_view path,
                       std::string_view max_age, std::string_view same_site) {
  std::string out = fmt::format("{}={}; Path={}", name, value, path);
  if (!max_age.empty()) out += fmt::format("; Max-Age={}", max_age);
  out += fmt::format("; HttpOnly; SameSite={}", same_site);
  return out;
}

// The first value of the field `name`, "" when absent, as HeaderValue
// gives it but without a copy: read at every request.
std::string_view headerView(const net::Headers& headers, std::string_view name) {
  // The view points into `headers` and is void once the list is changed.
  for (const auto& [k, v] : headers)
    if (net::HeaderNameEqual(k, name)) return v;
  return {};
}

bool hasField(const net::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return net::HeaderNameEqual(kv.first, name); });
}

bool headerIs(const net::Headers& headers, std::string_view name, std::string_view want) {
  return headerView(headers, name) == want;
}

bool wantsPage(const net::ServerRequest& req) {
  if (req.method != "GET" || req.path == "/api" || req.path.starts_with("/api/")) return false;
  const std::string_view dest = headerView(req.headers, "Sec-Fetch-Dest");
  // When the browser says what the request is for, that decides. Accept is the fallback for
  // clients that do not send the field.
  if (!dest.empty()) return dest == "document";
  return headerView(req.headers, "Accept").find("text/html") != std::string_view::npos;
}

void eraseHeader(net::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return net::HeaderNameEqual(kv.first, name); });
}

// A prefix `from` (the whole text, or followed by "/") replaced by `to`.
bool swapOrigin(std::string& value, const std::string& from, const std::string& to) {
  // The "/" matters: without it an origin on port 80 would also match the start of one on port
  // 8080.
  if (value != from && !value.starts_with(from + "/")) return false;
  value = to + value.substr(from.size());
  return true;
}

}  // namespace

net::ServerResponse PlainText(int status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::string(text) + "\n"};
}

// One request forwarded to the hub, with what the hooks need of it. On an
// event loop (`on_loop`), what the hooks would tell the core is left for
// TakeBlocking instead, since the core's handlers may block.
class Proxy::Hub final : public net::Forwarding {
 public:
  // `place` has a target.
  Hub(Proxy& p, const net::ServerRequest& req, bool window, std::shared_ptr<const Place> place,
      bool on_loop = false)
      : p_(p),
        req_(req),
        window_(window),
        place_(std::move(place)),
        target_(*place_->target),
        origin_(place_->origin),
        hub_(place_->hub),
        on_loop_(on_loop) {}

  // Empties calls_, so a second call returns nothing. The returned function owns the calls, and
  // they refer to the Proxy and not to this object, so it may run after the Hub is gone, but not
  // after the Proxy.
  std::function<void()> TakeBlocking() override {
    if (calls_.empty()) return nullptr;
    return [calls = std::exchange(calls_, {})] {
      for (const auto& call : calls) call();
    };
  }

  void Rewrite(net::OutRequest& out) override {
    out.upstream = hub_;
    // Forwarding fields sent by the client are not passed on to the hub.
    for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"})
      eraseHeader(out.headers, name);
    for (auto& [k, v] : out.headers) {
      // Only the proxy's own origin is translated. A foreign one goes through as it is, so the hub
      // still sees it as foreign. Referer carries a path, so there the prefix is swapped.
      if (net::HeaderNameEqual(k, "Origin")) {
        if (v == origin_) v = hub_;
      } else if (net::HeaderNameEqual(k, "Referer")) {
        swapOrigin(v, origin_, hub_);
      }
    }
    if (hasField(out.headers, "Cookie")) rewriteCookies(out.headers);
    // Pages come uncompressed, so they can be marked.
    if (wantsPage(req_)) eraseHeader(out.headers, "Accept-Encoding");
  }

  Status Modify(net::InAnswer& a) override {
    // Asks for the current place, not the one this request began with: once the target has been
    // cleared, the answer goes through unchanged and its session is not noted.
    if (!p_.place()->target) return OkStatus();
    std::vector<std::string> set_cookies;
    for (const auto& [k, v] : a.headers)
      if (net::HeaderNameEqual(k, "Set-Cookie")) set_cookies.push_back(v);
    // The fields were copied first because this removes them all; each is added again below in its
    // rewritten form, and one that does not parse is dropped.
    eraseHeader(a.headers, "Set-Cookie");
    for (const std::string& field : set_cookies) {
      std::optional<SetCookie> c = ParseSetCookie(field);
      if (!c) continue;
      std::erase_if(c->attrs, [](const auto& kv) {
        return net::HeaderNameEqual(kv.first, "Secure") || net::HeaderNameEqual(kv.first, "Domain") ||
               net::HeaderNameEqual(kv.first, "Partitioned");
      });
      // Browsers refuse SameSite=None without Secure, which was just removed.
      for (auto& [k, v] : c->attrs)
        if (net::HeaderNameEqual(k, "SameSite") && net::HeaderNameEqual(v, "None")) v = "Lax";
      a.headers.emplace_back("Set-Cookie", c->String());
      if (window_ && c->name == kSessionCookie) {
        const std::optional<long long> max_age = c->MaxAge();
        // A Max-Age of 0 or less, or an empty value, deletes the cookie, so the session is noted
        // as "". Without a Max-Age the cookie counts as live.
        seen((!max_age || *max_age > 0) && !c->value.empty() ? c->value : "");
      }
    }
    // A redirect within the hub must lead back to the proxy, or the window would leave it.
    // Redirects to other origins stay as they are.
    for (auto& [k, v] : a.headers)
      if (net::HeaderNameEqual(k, "Location")) swapOrigin(v, hub_, origin_);
    // Only a 204 to the window's own POST counts as a link requested. It goes through call(), as
    // the hook may block.
    if (a.status == 204 && window_ && req_.method == "POST" && req_.path == "/api/v1/auth/email" &&
        p_.o_.OnLinkRequested)
      call([&p = p_] { p.o_.OnLinkRequested(); });
    // Only uncompressed HTML is held, since Mark works on the text itself. Rewrite drops
    // Accept-Encoding for pages for the same reason.
    if (headerView(a.headers, "Content-Type").starts_with("text/html") &&
        !hasField(a.headers, "Content-Encoding"))
      a.hold = kMarkLimit;
    return OkStatus();
  }

  std::string ModifyBody(net::InAnswer& a, std::string body) override {
    // The tag names the bytes the hub sent, and marking changes them.
    eraseHeader(a.headers, "ETag");
    const std::string_view classes = p_.o_.Classes;
    return Mark(std::move(body), classes.empty() ? "desktop" : classes);
  }

  std::optional<net::ServerResponse> Unreachable(const Error& err, bool client_gone) override {
    // Nobody is left to answer, so nothing is logged either.
    if (client_gone) return std::nullopt;
    p_.log_->Warn("desktop: the hub could not be reached",
                  {{"hub", target_.host}, {"path", req_.path}, {"err", err}});
    const Missed why = missed(err);
    // A page load gets HTML that can be shown; any other request gets JSON with the same status,
    // 502.
    if (wantsPage(req_)) {
      return net::ServerResponse{
          .status = 502,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          .body = outOfReachPage(target_.host, why)};
    }
    const char* text = why == Missed::kTooManyFiles         ? kNoDescriptors
                       : why == Missed::kClosedBeforeAnswer ? kClosedUnanswered
                                                            : kUnreachable;
    // The text is picked at run time, so fmt cannot check it when compiling; each of the three
    // must keep its single "{}".
    return jsonError(502, "hub_unreachable", fmt::format(fmt::runtime(text), target_.host));
  }

  // The window's client sent what cannot be passed on; the hub is not at
  // fault.
  void Refused(const Error& err, int status) override {
    p_.log_->Warn("desktop: a window request was refused for its own form",
                  {{"path", req_.path}, {"status", status}, {"err", err}});
  }

 private:
  void rewriteCookies(net::Headers& headers) {
    const auto cookies = RequestCookies(headers);
    // Removed first and added again only if something is left, so the hub does not get an empty
    // Cookie field.
    eraseHeader(headers, "Cookie");
    std::string line;
    std::optional<std::string> session;
    {
      MutexLock lock(p_.mu_);
      for (const auto& [name, value] : cookies) {
        // The secret is between the window and this proxy and is not sent to the hub.
        if (name == kSecretCookie) continue;
        const bool ours = name == kSessionCookie || name == kAccountsCookie;
        // left_ holds the values in use with the previous hub. The browser may still send them
        // after a switch, and the new hub must not get them.
        if (ours && p_.left_.contains(value)) continue;
        if (window_ && name == kAccountsCookie) p_.accounts_ = value;
        if (window_ && name == kSessionCookie && !value.empty()) session = value;
        if (!line.empty()) line += "; ";
        line += name + "=" + value;
      }
    }
    if (!line.empty()) headers.emplace_back("Cookie", std::move(line));
    // Called after the lock is released, because noteSession takes mu_ itself and the core's hook
    // may run from here.
    if (session) seen(*session);
  }

  // The window's hub session is `value` now; the core hears of a change.
  void seen(const std::string& value) {
    // The session is noted even when no hook is set, so Session() stays current. The hook runs
    // only when the value differs from the last one.
    if (p_.noteSession(value) && p_.o_.OnSession) call([&p = p_, value] { p.o_.OnSession(value); });
  }
  // Calls out to the core: at once on a worker, later on a loop.
  void call(std::function<void()> fn) {
    if (on_loop_) {
      calls_.push_back(std::move(fn));
    } else {
      fn();
    }
  }

  Proxy& p_;
  const net::ServerRequest& req_;
  const bool window_;
  // Must stay declared ahead of the three references below, which point into it and are set in
  // this order. Holding it keeps them valid when publish replaces the snapshot during the request.
  const std::shared_ptr<const Place> place_;
  const Target& target_;
  const std::string& origin_;
  const std::string& hub_;  // target_'s origin
  const bool on_loop_;
  std::vector<std::function<void()>> calls_;  // left for TakeBlocking
};

Proxy::Proxy(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : RealClock()),
      log_(o_.Log ? o_.Log : Logger::Default()),
      secret_(RandomHex(32)),
      rp_(o_.Transport ? o_.Transport : std::make_shared<net::ReverseProxy>()) {
  // Publishes an empty place, so place() has a snapshot to copy even before Listen.
  MutexLock lock(mu_);
  publish();
}

// The server's handlers hold `this`, so the server is shut down before any member goes away.
Proxy::~Proxy() { Shutdown(Duration::zero()); }

Status Proxy::Listen(int port) {
  auto on_loop = [this](net::LoopExchange& ex) { ServeOnLoop(ex); };
  auto serve = [this](net::Exchange& ex) { Serve(ex); };
  const net::ServerOptions so{.header_timeout = kHeaderTimeout};
  // Starts out as a failure, so a port outside 1 to 65535 goes straight to the second attempt.
  // There port 0 lets the system pick a free one, which also serves when the wanted port is taken.
  Result<std::unique_ptr<net::HttpServer>> srv = Fail(Error("no port"));
  if (port > 0 && port <= 65535)
    srv = net::HttpServer::Listen("127.0.0.1", static_cast<uint16_t>(port), on_loop, serve, so);
  if (!srv) srv = net::HttpServer::Listen("127.0.0.1", 0, on_loop, serve, so);
  if (!srv) return Fail(srv.error());
  MutexLock lock(mu_);
  // Taken from the server and not from `port`, since the second attempt may have landed elsewhere.
  host_ = (*srv)->Addr();
  origin_ = "http://" + host_;
  server_ = std::move(*srv);
  publish();
  return OkStatus();
}

void Proxy::Shutdown(Duration grace) {
  std::unique_ptr<net::HttpServer> srv;
  {
    MutexLock lock(mu_);
    // Taken out under the lock but shut down outside it, because requests still running need mu_
    // to finish. A second call finds nothing to do.
    srv = std::move(server_);
  }
  if (srv) srv->Shutdown(grace);
}

std::string Proxy::Origin() const {
  MutexLock lock(mu_);
  return origin_;
}

int Proxy::Port() const {
  std::string host;
  {
    MutexLock lock(mu_);
    host = host_;
  }
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(host.data() + colon + 1, host.data() + host.size(), port);
  return ec == std::errc() && end == host.data() + host.size() ? port : 0;
}

// An empty address clears the target. An address that is not valid returns before the lock,
// leaving target and session as they were.
Status Proxy::SetTarget(const std::string& address) {
  std::optional<Target> t;
  if (!address.empty()) {
    auto u = boost::urls::parse_uri(address);
    std::string scheme = u ? std::string(u->scheme()) : "";
    // Lower case, so that "HTTP" and "http" compare as the same target below.
    for (char& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!u || (scheme != "http" && scheme != "https") || u->encoded_host().empty())
      return Failf("proxy: {} is not a hub address", Quote(address));
    // Only scheme, host and port are kept; a path in the address is dropped.
    t = Target{.scheme = scheme, .host = std::string(u->encoded_host_and_port())};
  }
  MutexLock lock(mu_);
  // On a real change the old hub's values go into left_, from where rewriteCookies withholds them.
  // Clearing the target fills it too, and setting the next target then leaves it alone, as target_
  // is empty by that time.
  if (target_ && t != target_) {
    left_.clear();
    if (!session_.empty()) left_.insert(session_);
    if (!accounts_.empty()) left_.insert(accounts_);
  }
  target_ = std::move(t);
  // Cleared even when the target stays the same; the window's next request with a session cookie
  // notes the session again.
  session_.clear();
  accounts_.clear();
  publish();
  return OkStatus();
}

std::optional<Target> Proxy::GetTarget() const {
  MutexLock lock(mu_);
  return target_;
}

std::string Proxy::Session() const {
  MutexLock lock(mu_);
  return session_;
}

// Makes a link that start accepts once. `key` says what the link does; its expiry is set here,
// whatever the caller passed.
std::string Proxy::startURL(std::string_view next, StartKey key) {
  const std::string id = RandomHex(32);
  std::string origin;
  {
    MutexLock lock(mu_);
    const MonoTime now = clock_.Now();
    // Links that were never opened are removed here, so keys_ does not grow with them.
    std::erase_if(keys_, [now](const auto& kv) { return kv.second.expires < now; });
    key.expires = now + kStartKeyLife;
    keys_.emplace(id, std::move(key));
    origin = origin_;
  }
  return origin + "/desktop/start?" + FormEncode({{"key", id}, {"next", cleanNext(next)}});
}

std::string Proxy::StartURL(std::string_view next) { return startURL(next, {}); }

std::string Proxy::StartURLWithSession(std::string_view next, const std::string& session) {
  return startURL(next, {.session = session});
}

// `switching` makes start replace the window's cookies instead of adding an account to them.
std::string Proxy::StartURLForHub(std::string_view next, const std::string& hub, const std::string& session) {
  return startURL(next, {.session = session, .switching = true, .hub = hub});
}

bool Proxy::hasSecret(const net::Headers& headers) const {
  for (const auto& [name, value] : RequestCookies(headers)) {
    // Only the first cookie of this name counts; a second one is not tried. The comparison takes
    // the same time wherever the values differ.
    if (name == kSecretCookie) return ConstantTimeEqual(value, secret_);
  }
  return false;
}

bool Proxy::authorized(const net::ServerRequest& req, const std::string& origin) const {
  if (!hasSecret(req.headers)) return false;
  const std::string site = net::HeaderValue(req.headers, "Sec-Fetch-Site");
  // An absent field is accepted, for clients that do not send it. "none" is what browsers send
  // when the person opened the address directly.
  if (!site.empty() && site != "same-origin" && site != "none") return false;
  // Reads need no Origin check. For other methods an Origin, when sent, must be the proxy's own.
  if (req.method == "GET" || req.method == "HEAD") return true;
  const std::string from = net::HeaderValue(req.headers, "Origin");
  return from.empty() || from == origin;
}

// Compares and stores under one lock, so when several requests bring the same new value at once,
// one of them gets true.
bool Proxy::noteSession(const std::string& value) {
  MutexLock lock(mu_);
  const bool differs = value != session_;
  session_ = value;
  return differs;
}

// Call it with mu_ held, after the fields are set: it copies them into a new snapshot. Versions
// start at 1, because 0 is what a thread without a copy has.
void Proxy::publish() {
  // The versions of every proxy's snapshots, so a thread's copy is never
  // taken for another proxy's.
  static std::atomic<uint64_t> versions{0};
  auto next = std::make_shared<const Place>(
      Place{.host = host_, .origin = origin_, .target = target_, .hub = target_ ? target_->Origin() : ""});
  place_.store(std::move(next), std::memory_order_release);
  // After the snapshot: a thread that sees the version sees that snapshot
  // or a later one.
  version_.store(versions.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::shared_ptr<const Proxy::Place> Proxy::place() const {
  // The server's loops each serve many requests a second: with a copy of
  // its own, a thread's requests count their holds of it where no other
  // thread writes, and only the version, which changes rarely, is read
  // from the proxy.
  thread_local struct {
    uint64_t version = 0;
    std::shared_ptr<const Place> place;
  } mine;
  // Read before the snapshot. If publish runs in between, the newer snapshot is kept under the
  // older version, and the next call merely copies again; the other order could keep an old
  // snapshot under a new version.
  const uint64_t version = version_.load(std::memory_order_acquire);
  if (version != mine.version || !mine.place) {
    mine.place = std::make_shared<const Place>(*place_.load(std::memory_order_acquire));
    mine.version = version;
  }
  return mine.place;
}

// Must not block. Returning without an answer leaves the request to Serve.
void Proxy::ServeOnLoop(net::LoopExchange& ex) {
  const net::ServerRequest& req = ex.Request();
  std::shared_ptr<const Place> at = place();
  // The Host must be exactly the address listened on, so a request made under another name that
  // leads to this computer gets 421.
  if (!headerIs(req.headers, "Host", at->host)) return ex.Respond(PlainText(421, kWrongHost));
  // The window's own pages and API, and the start links, are the core's
  // (its handlers may block), as is a TLS hub: Serve on a worker.
  if (req.path == "/desktop" || req.path.starts_with("/desktop/")) return;
  if (!at->target) return ex.Respond(jsonError(503, "starting", kStarting));
  if (at->target->scheme != "http") return;
  const bool window = hasSecret(req.headers);
  // `at` is moved in last, after its target was read above. `true` makes the Hub put off its calls
  // to the core until TakeBlocking.
  ex.Forward(*rp_, std::make_unique<Hub>(*this, req, window, std::move(at), true));
}

void Proxy::Serve(net::Exchange& ex) {
  const net::ServerRequest& req = ex.Request();
  std::shared_ptr<const Place> at = place();
  if (!headerIs(req.headers, "Host", at->host)) return ex.Respond(PlainText(421, kWrongHost));
  // Comes before the check for the secret, which a new window does not have until start gives it
  // one.
  if (req.path == "/desktop/start") return start(ex);
  if (req.path == "/desktop/signed-in" && o_.SignedIn) {
    net::ServerResponse resp = o_.SignedIn(req);
    resp.headers.emplace_back("Cache-Control", "no-store");
    // Keeps this page's address, with its query, out of the requests the page leads to.
    resp.headers.emplace_back("Referrer-Policy", "no-referrer");
    return ex.Respond(resp);
  }
  if (req.path == "/desktop" || req.path.starts_with("/desktop/")) {
    // A missing handler gets the same 403 as a request without the secret.
    if (!authorized(req, at->origin) || !o_.Desktop)
      return ex.Respond(jsonError(403, "forbidden", kOnlyTheWindow));
    return ex.Serve(*o_.Desktop, kDesktopBody, {{"Cache-Control", "no-store"}});
  }
  if (!at->target) return ex.Respond(jsonError(503, "starting", kStarting));
  // Runs on a worker, so the Hub calls the core at once.
  Hub hub(*this, req, hasSecret(req.headers), std::move(at));
  ex.Forward(*rp_, hub);
}

void Proxy::start(net::Exchange& ex) {
  const net::ServerRequest& req = ex.Request();
  const std::string id = QueryValue(req.query, "key");
  std::optional<StartKey> key;
  {
    MutexLock lock(mu_);
    // Finding and erasing under one lock means that of two requests with the same link only one
    // gets the key. An expired key is erased as well.
    if (auto it = keys_.find(id); !id.empty() && it != keys_.end()) {
      key = std::move(it->second);
      keys_.erase(it);
    }
  }
  // Unknown, used and expired links all get the same answer.
  if (!key || key->expires < clock_.Now()) return ex.Respond(PlainText(403, kLinkUsed));
  net::Headers headers = {{"Set-Cookie", cookieLine(kSecretCookie, secret_, "/", "", "Strict")}};
  if (!key->hub.empty()) {
    // Done before any session cookie is handed out, so the old hub's values are already in left_
    // when the window returns with its next request.
    if (!SetTarget(key->hub)) {
      net::ServerResponse resp = PlainText(400, kBadHub);
      // The key is spent by now, so the secret goes along with the error too, and the window can
      // still use the proxy's own pages.
      resp.headers.insert(resp.headers.begin(), headers.begin(), headers.end());
      return ex.Respond(resp);
    }
  }
  // The cookies belong to the other hub: the session is replaced, or deleted when the key has
  // none, and the accounts cookie is deleted. A deletion works only with the same Path the cookie
  // was set with.
  if (key->switching) {
    headers.emplace_back("Set-Cookie", key->session.empty() ? cookieLine(kSessionCookie, "", "/", "0", "Lax")
                                                            : cookieLine(kSessionCookie, key->session, "/",
                                                                         kSessionLife, "Lax"));
    headers.emplace_back("Set-Cookie", cookieLine(kAccountsCookie, "", kAccountsPath, "0", "Lax"));
  } else if (!key->session.empty()) {
    std::string old, others;
    bool have_old = false, have_others = false;
    for (const auto& [name, value] : RequestCookies(req.headers)) {
      if (name == kSessionCookie && !have_old) {
        old = value;
        have_old = true;
      } else if (name == kAccountsCookie && !have_others) {
        others = value;
        have_others = true;
      }
    }
    // The session being replaced is kept in the accounts cookie: with "A" in the window and a link
    // for "B", the accounts start with "A" and the session becomes "B". Opening a link for the
    // session already in use leaves the accounts alone.
    if (!old.empty() && old != key->session) {
      std::string accounts = old;
      if (!others.empty()) accounts += "." + others;
      headers.emplace_back("Set-Cookie",
                           cookieLine(kAccountsCookie, accounts, kAccountsPath, kSessionLife, "Lax"));
    }
    headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, key->session, "/", kSessionLife, "Lax"));
  }
  headers.emplace_back("Cache-Control", "no-store");
  // Checked again although startURL did so, because the query comes from the request and may have
  // been changed.
  headers.emplace_back("Location", cleanNext(QueryValue(req.query, "next")));
  ex.Respond({.status = 302, .headers = std::move(headers)});
}

}  // namespace varnel::desktop::proxy
