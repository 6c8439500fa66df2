// Port views: a session's port on another of the person's machines, made
// reachable here through a local forward whose tunnels are opened with the
// window's hub session.
#include <charconv>

#include <boost/url/parse.hpp>

#include "desktop/core.h"
#include "internal/base/text.h"
#include "internal/net/websocket.h"

namespace varnel::desktop {

namespace {

constexpr char kSayWhich[] = "Say which session and which port.";
constexpr char kUnreadable[] = "The session could not be read: ";
constexpr char kHere[] = "This session runs on this computer: open localhost:{}.";
constexpr char kNotForwarded[] = "That port is not forwarded.";
constexpr Duration kAskTime = seconds(15);
constexpr size_t kTunnelReadLimit = 1 << 20;

struct PortBody {
  std::string thread_id;
  int port = 0;
};
VARNEL_RECORD(PortBody, FIELD(thread_id), FIELD(port));

}  // namespace

// Opens one tunnel to a session's port through the hub. The client is fetched at dial time, so a
// tunnel uses the session of that moment; without a hub address or a session it fails with the
// sign-in error before dialing.
Result<std::shared_ptr<net::WebSocket>> CoreObject::dialPort(const Context& ctx, const Target& t) {
  const hubclient::Client c = client();
  if (c.Base.empty() || c.Session.empty()) return Fail(hubclient::kErrSignIn);
  auto u = boost::urls::parse_uri(c.Base);
  if (!u) return Failf("desktop: {:?} is not a hub address: {}", c.Base, u.error().message());
  const std::string scheme = u->scheme() == "https" ? "wss" : "ws";
  // Scheme, host and port are all that is taken from the hub address. Port 3000 is asked for as
  // kind "port" and target "3000"; an https hub gives wss, another scheme ws.
  const std::string url = scheme + "://" + std::string(u->encoded_host_and_port()) + "/api/v1/threads/" +
                          hubclient::PathSegment(t.ThreadID) + "/live?" +
                          proxy::FormEncode({{"kind", "port"}, {"target", std::to_string(t.Port)}});
  auto ws = TRY(net::DialWebSocket(
      ctx, url,
      net::DialOptions{.headers = {{"Cookie", std::string(proxy::kSessionCookie) + "=" + c.Session}}}));
  ws->SetReadLimit(kTunnelReadLimit);
  return std::shared_ptr<net::WebSocket>(std::move(ws));
}

void CoreObject::addPortRoutes(Routes& r) {
  r.Get("/desktop/api/ports",
        [this](const net::ServerRequest&) { return api::Json(200, forwarder_->List()); });
  r.Post("/desktop/api/ports", [this](const net::ServerRequest& req) {
    PortBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (b.thread_id.empty() || b.port < 1 || b.port > 65535) return api::Error(400, kSayWhich);
    ScopedContext ctx(WithTimeout(life_, kAskTime, clock_));
    Result<std::string> machine = client().ThreadMachine(ctx, b.thread_id);
    if (!machine) return api::Error(502, kUnreadable + machine.error().message());
    // The empty check matters on a computer that is not paired: its machine_id is empty too, and
    // without the check a session with no known machine would be taken for one running here.
    if (!machine->empty() && *machine == o_.settings->Get().machine_id)
      return api::Error(409, fmt::format(kHere, b.port));
    Result<Forward> f = forwarder_->StartTarget(Target{.ThreadID = b.thread_id, .Port = b.port}, b.port);
    if (!f) return api::Error(500, f.error().message());
    return api::Json(200, *f);
  });
  r.router.HandlePrefix("DELETE", "/desktop/api/ports/", [this](const net::ServerRequest& req) {
    // sizeof counts the literal's closing zero, hence the - 1.
    std::string_view rest = TrimSpace(std::string_view(req.path).substr(sizeof "/desktop/api/ports/" - 1));
    int port = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The whole rest must be one number: "80x" stops short of the end and "99999999999" overflows
    // int, and both get the 404. Stop comes last because port holds a parsed value only once the
    // other tests have passed.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || !forwarder_->Stop(port))
      return api::Error(404, kNotForwarded);
    return net::ServerResponse{.status = 204};
  });
}

}  // namespace varnel::desktop
