#include "desktop/window.h"

#include <mutex>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/base/random.h"
#include "internal/net/server.h"

namespace varnel::desktop {

namespace {

constexpr char kSecretCookie[] = "varnel_desktop";
constexpr char kSessionCookie[] = "varnel_session";
constexpr char kForbidden[] =
    R"({"error":{"message":"This is only for the Varnel app's own window.","code":"forbidden"}})"
    "\n";

// The value of the first cookie called `name`; nullopt when there is none.
std::optional<std::string> cookie(const net::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (!net::HeaderNameEqual(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t end = rest.find(';');
      std::string_view part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        return std::string(part.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

bool hubAddress(std::string_view hub) {
  std::string_view rest;
  if (hub.starts_with("https://")) {
    rest = hub.substr(8);
  } else if (hub.starts_with("http://")) {
    rest = hub.substr(7);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/';
}

class StandInWindow final : public Window {
 public:
  explicit StandInWindow(WindowOptions o) : o_(std::move(o)), secret_(RandomHex(32)) {
    if (!o_.log) o_.log = Logger::Default();
  }
  ~StandInWindow() override { Shutdown(Duration::zero()); }

  Status SetTarget(const std::string& hub) override {
    if (!hubAddress(hub)) return Failf("proxy: {} is not a hub address", Quote(hub));
    MutexLock lock(mu_);
    // A new hub starts with no session seen, so the next one counts.
    if (hub != target_) session_.clear();
    target_ = hub;
    return OkStatus();
  }

  Status Listen(int port) override {
    net::Router router;
    for (const char* method : {"GET", "POST"}) {
      router.HandlePrefix(method, "/", [this](const net::ServerRequest& req) { return serve(req); });
    }
    auto srv = net::HttpServer::Listen("127.0.0.1", static_cast<uint16_t>(port), router);
    if (!srv && port != 0) srv = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    if (!srv) return Fail(srv.error());
    MutexLock lock(mu_);
    srv_ = std::move(*srv);
    return OkStatus();
  }

  int Port() const override {
    MutexLock lock(mu_);
    return srv_ ? srv_->Port() : 0;
  }
  std::string Origin() const override { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string Secret() const override { return secret_; }
  std::string StartURL(std::string_view path) override {
    return Origin() + std::string(path.empty() ? "/" : path);
  }

  void Shutdown(Duration grace) override {
    std::unique_ptr<net::HttpServer> srv;
    {
      MutexLock lock(mu_);
      srv = std::move(srv_);
    }
    if (srv) srv->Shutdown(grace);
  }

 private:
  net::ServerResponse serve(const net::ServerRequest& req) {
    std::optional<std::string> secret = cookie(req.headers, kSecretCookie);
    if (!secret || !ConstantTimeEqual(*secret, secret_)) {
      return {.status = 403, .headers = {{"Content-Type", "application/json"}}, .body = kForbidden};
    }
    if (std::optional<std::string> session = cookie(req.headers, kSessionCookie)) seen(*session);
    return {.status = 204, .headers = {{"Cache-Control", "no-store"}}};
  }

  void seen(const std::string& value) {
    bool differs;
    {
      MutexLock lock(mu_);
      differs = value != session_;
      session_ = value;
    }
    if (differs && o_.on_session) o_.on_session(value);
  }

  WindowOptions o_;
  const std::string secret_;
  mutable Mutex mu_;
  std::unique_ptr<net::HttpServer> srv_ VARNEL_GUARDED_BY(mu_);
  std::string target_ VARNEL_GUARDED_BY(mu_);
  std::string session_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Window> NewStandInWindow(WindowOptions o) {
  return std::make_unique<StandInWindow>(std::move(o));
}

}  // namespace varnel::desktop
