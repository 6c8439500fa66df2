#include "desktop/internal/browser/mcp.h"

#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/net/server.h"

namespace varnel::desktop::browser {

namespace {

constexpr char kOnlyAgents[] = "This is only for Varnel's agents.\n";
constexpr char kBadToken[] = "This token is not valid (any more).\n";
constexpr char kScriptFailed[] = "The script failed.";
constexpr std::string_view kBearer = "Bearer ";
constexpr Duration kHeaderLimit = seconds(5);
constexpr size_t kMaxBody = 4 << 20;

net::ServerResponse plain(int status, std::string text) {
  return {
      .status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(text)};
}

std::string withoutPrefix(const Error& err) {
  std::string_view t = err.message();
  if (t.starts_with("browser: ")) t.remove_prefix(9);
  return std::string(t);
}

}  // namespace

mcp::ToolResult Answer::Result() const {
  mcp::ToolResult r;
  std::string text = own;
  if (!page.empty()) text = std::string(TrimSpace(own + "\n\n" + kPageNotice + "\n\n" + page));
  r.content.push_back({.text = std::move(text)});
  if (!picture.empty()) {
    r.content.push_back({.image = picture, .mime_type = picture_type.empty() ? "image/jpeg" : picture_type});
  }
  return r;
}

mcp::ToolResult Failure(const Error& err) {
  Answer a{.own = withoutPrefix(err)};
  if (Is(err, kErrPageError)) a = Answer{.own = kScriptFailed, .page = err.message()};
  mcp::ToolResult r = a.Result();
  r.is_error = true;
  return r;
}

MCP::MCP(Browser& b, Duration timeout) : b_(b), timeout_(timeout) {}

MCP::~MCP() { Close(); }

Status MCP::Start() {
  auto srv = net::HttpServer::Listen(
      "127.0.0.1", 0, [this](net::Exchange& ex) { serve(ex); },
      net::ServerOptions{.header_timeout = kHeaderLimit, .max_body = kMaxBody});
  if (!srv) return Fail(srv.error());
  srv_ = std::move(*srv);
  host_ = "127.0.0.1:" + std::to_string(srv_->Port());
  return OkStatus();
}

std::string MCP::Host() const { return host_; }

std::shared_ptr<MCP::GrantRec> MCP::granted(std::string_view token) const {
  std::shared_ptr<GrantRec> found;
  MutexLock lock(mu_);
  // Every grant is compared, in constant time, so the time tells nothing
  // of how much matched or which grant it was.
  for (const auto& g : grants_)
    if (ConstantTimeEqual(g->token, token)) found = g;
  return found;
}

void MCP::serve(net::Exchange& ex) {
  const net::ServerRequest& req = ex.Request();
  if (net::HeaderValue(req.headers, "Host") != host_ || !net::HeaderValue(req.headers, "Origin").empty()) {
    return ex.Respond(plain(403, kOnlyAgents));
  }
  std::string_view token;
  std::string auth = net::HeaderValue(req.headers, "Authorization");
  token = auth;
  if (token.starts_with(kBearer)) token.remove_prefix(kBearer.size());
  std::shared_ptr<GrantRec> g = granted(token);
  if (!g) return ex.Respond(plain(401, kBadToken));
  net::Router r;
  r.HandlePrefix(req.method, "/", [g, this](const net::ServerRequest& full) {
    if (full.body.size() > kMaxBody) return plain(413, "Request Entity Too Large\n");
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

std::pair<RawJson, std::function<void()>> MCP::Grant(const std::string& thread) {
  auto g = std::make_shared<GrantRec>();
  g->thread = thread;
  g->token = RandomBase32(26) + RandomBase32(26);
  g->tools = toolsFor(thread);
  {
    MutexLock lock(mu_);
    grants_.push_back(g);
  }
  boost::json::object entry{
      {"type", "http"},
      {"url", "http://" + host_ + "/mcp"},
      {"headers", boost::json::object{{"Authorization", std::string(kBearer) + g->token}}}};
  std::weak_ptr<GrantRec> weak = g;
  auto release = [this, weak] {
    auto me = weak.lock();
    if (!me) return;
    bool removed = false;
    bool others = false;
    {
      MutexLock lock(mu_);
      const size_t before = grants_.size();
      std::erase(grants_, me);
      removed = grants_.size() < before;
      for (const auto& o : grants_) others = others || o->thread == me->thread;
    }
    if (removed && !others) b_.AgentGone(me->thread);
  };
  return {RawJson{WriteJson(entry)}, release};
}

void MCP::Close() {
  {
    MutexLock lock(mu_);
    grants_.clear();
  }
  life_.second();
  if (srv_) srv_->Shutdown(Duration::zero());
}

mcp::ToolResult MCP::run(const Context& ctx,
                         const std::function<Result<Answer>(const Context&)>& work) const {
  ScopedContext limited(WithTimeout(ctx, timeout_));
  Result<Answer> a = work(limited);
  if (!a) {
    if (Is(a.error(), kErrDeadlineExceeded)) return Failure(kErrPageSlow);
    return Failure(a.error());
  }
  return a->Result();
}

}  // namespace varnel::desktop::browser
