// The local API's router: built once with the core, answering from the
// settings, the core and the shell at every request.
#include "desktop/local_api.h"

#include "desktop/core.h"
#include "desktop/internal/proxy/proxy.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel::desktop {

namespace api {

// Builds the table of local routes and the JSON answers they give. A POST handler here first
// passes its request through api::ReadJSON, which relies on CheckBody and hands back a ready
// refusal when the body is unfit; it then calls the core, the shell or a hook. CoreObject::handler
// collects the routes in a Routes value and moves the finished router out at the end. Settings
// changes and the state route both answer with StateNow, so the window gets the whole state after
// a change.
net::ServerResponse JsonText(int status, std::string json) {
  json += "\n";
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(json)};
}

net::ServerResponse Error(int status, std::string_view message) {
  std::string body = R"({"error":{"message":)";
  // AppendString writes the quotes as well as the escaped text, which is why the pieces around it
  // have none.
  json_detail::AppendString(body, message);
  body += "}}";
  return JsonText(status, std::move(body));
}

// Checks the media type, then the size, then whether there is text at all; the first failure
// decides the refusal. A caller must look at refusal before it uses text.
Body CheckBody(const net::ServerRequest& req, size_t limit) {
  std::string type = net::HeaderValue(req.headers, "Content-Type");
  // Drops parameters, so "Application/JSON; charset=utf-8" is compared as "application/json".
  // Without a semicolon, find gives npos and substr keeps the whole value.
  type = std::string(TrimSpace(type.substr(0, type.find(';'))));
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type != "application/json") return {.refusal = Error(400, kNotJson)};
  // The limit itself still passes: with the default, 65536 bytes are read and 65537 are refused.
  if (req.body.size() > limit) return {.refusal = Error(400, kUnreadable)};
  if (TrimSpace(req.body).empty()) return {.text = "{}"};
  return {.text = req.body};
}

}  // namespace api

namespace {

struct PathBody {
  std::string path;
};
VARNEL_RECORD(PathBody, FIELD(path));
struct CommandBody {
  std::string command;
};
VARNEL_RECORD(CommandBody, FIELD(command));
struct SettingsBody {
  // Optional, so that a field left out can be told from false: an absent one leaves its setting as
  // it is.
  std::optional<bool> notifications, open_at_login, keep_awake, ports_off;
};
VARNEL_RECORD(SettingsBody, FIELD(notifications), FIELD(open_at_login), FIELD(keep_awake), FIELD(ports_off));
struct Opened {
  std::string opened;
};
VARNEL_RECORD(Opened, FIELD(opened));
struct Sent {
  std::string sent;
};
VARNEL_RECORD(Sent, FIELD(sent));
struct Saved {
  std::string saved;
};
VARNEL_RECORD(Saved, FIELD(saved));

constexpr char kNoMenu[] = "No menu here.";
constexpr char kNoWindow[] = "No window here.";
constexpr char kPngPath[] = "Give an absolute path ending in .png.";
constexpr char kLoginSwitch[] = "Opening at login could not be changed: ";

std::string contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/javascript; charset=utf-8";
}

}  // namespace

void Routes::Get(const std::string& path, net::Handler h) {
  router.Handle("GET", path, h);
  // HEAD runs the same handler in full, so status and headers match those of GET; only the body is
  // dropped. The handler must therefore be fit to run for either method.
  router.Handle("HEAD", path, [h](const net::ServerRequest& req) {
    net::ServerResponse resp = h(req);
    resp.body.clear();
    return resp;
  });
}

void Routes::Post(const std::string& path, net::Handler h) { router.Handle("POST", path, std::move(h)); }

// The handlers capture this, so the router must not be used after the core object is gone.
std::shared_ptr<net::Router> CoreObject::handler() {
  Routes r;
  for (const char* name : {"folders.html", "app.css", "app.js"}) {
    const std::string route =
        std::string("/desktop/") + (name == std::string_view("folders.html") ? "folders" : name);
    // Capturing name copies just the pointer, which stays valid because it points to a string
    // literal.
    r.Get(route, [this, name](const net::ServerRequest&) {
      std::optional<std::string_view> page = api::Page(name);
      if (!page) {
        return net::ServerResponse{.status = 404,
                                   .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                   .body = "404 page not found\n"};
      }
      // Only the HTML page goes through proxy::Mark; the style and the script are sent as
      // embedded.
      std::string body = std::string_view(name).ends_with(".html")
                             ? proxy::Mark(std::string(*page), o_.classes)
                             : std::string(*page);
      return net::ServerResponse{.headers = {{"Content-Type", contentType(name)}}, .body = std::move(body)};
    });
  }
  r.Get("/desktop/api/state", [this](const net::ServerRequest&) { return api::Json(200, StateNow()); });
  addAccountRoutes(r);
  addSignInRoute(r);
  addFolderRoutes(r);
  addPortRoutes(r);
  addUpdateRoutes(r);
  if (o_.hooks.routes) o_.hooks.routes(r.router);
  addOpenWithRoutes(r);
  addFastShotRoutes(r);
  // Applies the fields one after another and stops at the first failure; changes made before it
  // are kept.
  r.Post("/desktop/api/settings", [this](const net::ServerRequest& req) {
    SettingsBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (b.notifications) {
      if (Status st = SetNotifications(*b.notifications); !st) return api::Error(500, st.error().message());
    }
    if (b.keep_awake) {
      if (Status st = SetKeepAwake(*b.keep_awake); !st) return api::Error(500, st.error().message());
    }
    if (b.ports_off) {
      // The field says "off" while SetPorts takes "on", hence the negation: ports_off true calls
      // SetPorts(false).
      if (Status st = SetPorts(!*b.ports_off); !st) return api::Error(500, st.error().message());
    }
    if (b.open_at_login) {
      // This switch belongs to the shell, so without one the request is refused with 400.
      Status st = shell_ ? shell_->OpenAtLogin(*b.open_at_login) : Fail(Error("no window is open"));
      if (!st) return api::Error(400, kLoginSwitch + st.error().message());
    }
    return api::Json(200, StateNow());
  });
  if (o_.dev) addDevRoutes(r);
  // The router is moved out of r here, so every route has to be added above this line.
  return std::make_shared<net::Router>(std::move(r.router));
}

void CoreObject::addDevRoutes(Routes& r) {
  r.Post("/desktop/api/dev/open", [this](const net::ServerRequest& req) {
    PathBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    Open(b.path);
    return api::Json(200, Opened{b.path});
  });
  r.Post("/desktop/api/dev/command", [this](const net::ServerRequest& req) {
    CommandBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (!o_.hooks.dev_command) return api::Error(404, kNoMenu);
    o_.hooks.dev_command(b.command);
    return api::Json(200, Sent{b.command});
  });
  r.Post("/desktop/api/dev/capture", [this](const net::ServerRequest& req) {
    PathBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    // The file name is checked before the hook, so a bad path gives 400 even where there is no
    // window to capture.
    if (!b.path.starts_with("/") || !b.path.ends_with(".png")) return api::Error(400, kPngPath);
    if (!o_.hooks.dev_capture) return api::Error(404, kNoWindow);
    if (Status st = o_.hooks.dev_capture(life_, b.path); !st) return api::Error(502, st.error().message());
    return api::Json(200, Saved{b.path});
  });
  addDevFolderRoute(r);
}

State CoreObject::StateNow() {
  // One copy of the settings serves the whole answer, so its settings fields belong together even
  // if a change comes in meanwhile.
  const settings::Settings s = o_.settings->Get();
  const core::Status st = GetStatus();
  State out{.version = o_.version,
            .home = home_,
            .hub = s.hub_url,
            .phase = st.phase,
            .line = st.line,
            .machine_id = s.machine_id,
            .machine_name = s.machine_name,
            .working = st.working,
            .waiting = st.waiting,
            .paused = st.paused,
            .folders = s.folders,
            .notifications = !s.notifications_off,
            .keep_awake = !s.awake_off,
            .ports_off = s.ports_off,
            .open_at_login = shell_ && shell_->OpensAtLogin(),
            .browser = static_cast<bool>(o_.hooks.routes),
            .fast_shots = fastShotsNow()};
  // Without a machine id token_storage stays empty, and the record then leaves the field out of
  // the JSON.
  if (!s.machine_id.empty()) out.token_storage = s.token_in_file ? "file" : "keyring";
  return out;
}

}  // namespace varnel::desktop
