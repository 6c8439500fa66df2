// The fake hub's web side, as the window sees it through the proxy: pages
// and answers the test sets, every call recorded, a websocket that echoes,
// a path that is never answered, and the hub's 204 to a request for an
// e-mail sign-in link.
#include <mutex>
#include <utility>

#include "internal/base/context.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::testing {

constexpr char kHubPage[] =
    "<!doctype html><html lang=\"en\"><head><title>Hub</title></head><body>hub</body></html>";

struct FakeHub::Web {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, WebAnswer> answers;  // by method and path
  std::vector<WebCall> calls;
  std::vector<WebCall> lives;
  std::function<void(const WebCall&, std::unique_ptr<net::WebSocket>)> live_hook;
  int silent_calls = 0;
  int silent_held = 0;
};

void FakeHub::addWeb(net::Router& router) {
  web_ = std::make_shared<Web>();
  std::shared_ptr<Web> w = web_;
  auto serve = [w](const net::ServerRequest& req) {
    std::lock_guard lock(w->mu);
    w->calls.push_back({req.method, req.target, req.headers, req.body});
    if (auto it = w->answers.find({req.method, req.path}); it != w->answers.end()) {
      return net::ServerResponse{it->second.status, it->second.headers, it->second.body};
    }
    if (req.method == "GET" && req.path == "/") {
      return net::ServerResponse{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = kHubPage};
    }
    if (req.method == "POST" && req.path == "/api/v1/auth/email") return net::ServerResponse{.status = 204};
    return net::ServerResponse{.status = 404, .body = "404 page not found\n"};
  };
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"})
    router.HandlePrefix(method, "/", serve);
  // A hub that does not answer: the request's context ends when its
  // connection closes (or the hub stops).
  router.HandleStream("GET", "/silent", [w](const net::ServerRequest& req, net::ResponseWriter&) {
    {
      std::lock_guard lock(w->mu);
      ++w->silent_calls;
      ++w->silent_held;
    }
    req.context.Wait();
    std::lock_guard lock(w->mu);
    --w->silent_held;
  });
  // The live tunnel of a thread (port views): every binary message comes
  // back.
  router.HandleWebSocketPrefix("/api/v1/threads/",
                               [w](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
                                 const WebCall call{req.method, req.target, req.headers, ""};
                                 std::function<void(const WebCall&, std::unique_ptr<net::WebSocket>)> hook;
                                 {
                                   std::lock_guard lock(w->mu);
                                   w->lives.push_back(call);
                                   hook = w->live_hook;
                                 }
                                 if (hook) return hook(call, std::move(ws));
                                 for (;;) {
                                   auto m = ws->Read(Context::Background());
                                   if (!m || !ws->Write(Context::Background(), *m)) return;
                                 }
                               });
  router.HandleWebSocket("/ws/echo", [](const net::ServerRequest&, std::unique_ptr<net::WebSocket> ws) {
    for (;;) {
      auto m = ws->Read(Context::Background());
      if (!m || !ws->Write(Context::Background(), *m)) return;
    }
  });
}

void FakeHub::SetWeb(const std::string& method, const std::string& path, WebAnswer answer) {
  std::lock_guard lock(web_->mu);
  web_->answers[{method, path}] = std::move(answer);
}

std::vector<FakeHub::WebCall> FakeHub::LiveCalls() const {
  std::lock_guard lock(web_->mu);
  return web_->lives;
}

void FakeHub::OnThreadLive(std::function<void(const WebCall&, std::unique_ptr<net::WebSocket>)> hook) {
  std::lock_guard lock(web_->mu);
  web_->live_hook = std::move(hook);
}

int FakeHub::SilentCalls() const {
  std::lock_guard lock(web_->mu);
  return web_->silent_calls;
}

int FakeHub::SilentHeld() const {
  std::lock_guard lock(web_->mu);
  return web_->silent_held;
}

std::vector<FakeHub::WebCall> FakeHub::WebCalls() const {
  std::lock_guard lock(web_->mu);
  return web_->calls;
}

}  // namespace varnel::testing
