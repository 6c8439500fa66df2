/*
 * Answers agents' tool requests on a loopback port, each under the grant whose token it carries.
 * Start opens the listener and fixes the host text that serve compares with the Host header and
 * that Grant writes into its entry, so it has to succeed before Grant. A request passes from serve
 * through granted to the grant's tool server. The list of grants is shared under mu_: revoke takes
 * one out, Close empties it and cancels the calls still running.
 */
#include "internal/mcp/grants.h"

#include "internal/base/random.h"
#include "internal/net/server.h"

namespace varnel::mcp {
namespace {

constexpr std::string_view kBearer = "Bearer ";

net::ServerResponse plain(int status, std::string_view text) {
  return {.status = status,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
          .body = std::string(text) + "\n"};
}

}  // namespace

GrantServer::~GrantServer() { Close(); }

Status GrantServer::Start() {
  auto srv = net::HttpServer::Listen(
      "127.0.0.1", 0, [this](net::Exchange& ex) { serve(ex); },
      net::ServerOptions{.header_timeout = kHeaderLimit, .max_body = kMaxBody});
  if (!srv) return Fail(srv.error());
  srv_ = std::move(*srv);
  host_ = "127.0.0.1:" + std::to_string(srv_->Port());
  return OkStatus();
}

// The shared pointer outlives the lock, so a request already matched keeps its tool server even if
// revoke erases the grant meanwhile.
std::shared_ptr<GrantServer::grant> GrantServer::granted(std::string_view token) const {
  std::shared_ptr<grant> found;
  MutexLock lock(mu_);
  // Every grant is compared, in constant time and with no early stop, so
  // the time tells nothing of how much matched or which grant it was.
  for (const auto& g : grants_) {
    if (ConstantTimeEqual(g->token, token)) found = g;
  }
  return found;
}

void GrantServer::serve(net::Exchange& ex) {
  const net::ServerRequest& req = ex.Request();
  if (net::HeaderValue(req.headers, "Host") != host_ || !net::HeaderValue(req.headers, "Origin").empty()) {
    return ex.Respond(plain(403, kOnlyAgents));
  }
  std::string auth = net::HeaderValue(req.headers, "Authorization");
  std::string_view token = auth;
  // The prefix is optional and matched by case: a bare token is accepted, while "bearer x" stays
  // whole and matches no grant.
  if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  std::shared_ptr<grant> g = granted(token);
  if (!g) return ex.Respond(plain(401, kBadToken));
  net::Router r;
  r.HandlePrefix(req.method, "/", [g, this](const net::ServerRequest& full) {
    if (full.body.size() > kMaxBody) return plain(413, "Request Entity Too Large");
    // Tool calls end when the request's connection or the server does,
    // and at Close.
    auto [ctx, cancel] = WithCancel(full.context);
    StopFunc unhook = life_.first.AfterFunc(cancel);
    net::ServerResponse resp = g->tools->Serve(ctx, full);
    unhook();
    cancel();
    return resp;
  });
  ex.Serve(r, kMaxBody);
}

GrantServer::Granted GrantServer::Grant(std::shared_ptr<ToolServer> tools, std::function<void()> gone) {
  auto g = std::make_shared<grant>();
  // Base32 carries 5 bits a character, so the 52 characters hold 260 bits.
  g->token = RandomBase32(26) + RandomBase32(26);
  g->tools = std::move(tools);
  {
    MutexLock lock(mu_);
    grants_.push_back(g);
  }
  boost::json::object entry{
      {"type", "http"},
      {"url", "http://" + host_ + "/mcp"},
      {"headers", boost::json::object{{"Authorization", std::string(kBearer) + g->token}}}};
  // Held weakly, so a revoke kept for long does not keep the tool server alive.
  std::weak_ptr<grant> weak = g;
  auto revoke = [this, weak, gone = std::move(gone)] {
    auto me = weak.lock();
    if (!me) return;
    bool removed = false;
    {
      MutexLock lock(mu_);
      removed = std::erase(grants_, me) > 0;
    }
    // Runs after the lock is released, so gone may call back into this server without a deadlock.
    if (removed && gone) gone();
  };
  return {.entry = RawJson{WriteJson(entry)}, .revoke = std::move(revoke)};
}

void GrantServer::Close() {
  {
    // Clearing does not run gone, and a later revoke finds nothing to erase, so it stays silent
    // too. The destructor comes through here again after an explicit Close.
    MutexLock lock(mu_);
    grants_.clear();
  }
  life_.second();
  if (srv_) srv_->Shutdown(Duration::zero());
}

}  // namespace varnel::mcp
