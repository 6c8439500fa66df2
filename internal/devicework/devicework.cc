/*
 * Decodes device requests, narrows what they may touch and hands them to a DeviceHost. An install
 * that names a ticket takes a detour: the host checks it, the build is downloaded into a private
 * folder, and the request is rewritten as a plain install from that folder. Sending runs the other
 * way: a path is confined to allowed folders, packed, hashed and uploaded. Failures come back as
 * refusal text, and temporary files are removed by cleanup functions tied to a scope. Live viewers
 * do not pass through the request handlers but through devicesLive.
 */
#include "internal/devicework/devicework.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/artifact/artifact.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/devices/errors.h"
#include "internal/devices/host.h"
#include "internal/devices/viewer_conn.h"
#include "internal/link/request.h"
#include "internal/net/http.h"
#include "internal/net/websocket.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;

// The close of a relayed viewer whose grant does not read.
constexpr int kCloseUnreadable = 4400;
// The uploads and downloads of app builds run as long as the request.
constexpr Duration kNoLimit = hours(24 * 365);

// kArtifactsPath brings its own leading slash, so a hub address gives the same URL with no
// trailing slash, with one or with several.
std::string artifactsURL(std::string hub) {
  while (hub.ends_with("/")) hub.pop_back();
  return hub + std::string(kArtifactsPath);
}

void removeAll(const std::string& dir) {
  // With an error code a failed removal is dropped instead of thrown; this also runs inside
  // destructors, where a throw would end the program.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The folder of a path: up to its last "/" or "\", or the whole path
// when there is no separator after the first character.
std::string folderOf(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  // "/tmp/x/a.zip" gives "/tmp/x". "/a" has its only separator at 0 and comes back whole, since
  // cutting there would leave an empty string.
  if (at == std::string::npos || at == 0) return path;
  return path.substr(0, at);
}

class devicesHost final : public DeviceHost {
 public:
  devicesHost(std::shared_ptr<devices::Manager> m, std::string computer)
      : h_(std::move(m), std::move(computer)) {}
  Result<link::DeviceAnswer> Do(const Context& ctx, const link::DeviceOp& op, bool here) override {
    return h_.Do(ctx, op, here);
  }
  Status Check(const Context& ctx, const link::DeviceOp& op, bool here) override {
    return h_.Check(ctx, op, here);
  }
  Status Stream(const Context& ctx, const link::DeviceGrant* grant, bool here, net::WebSocket& ws) override {
    // The tunnel closes the connection with a returned close error.
    devices::wsConn conn(ws, ctx);
    return h_.Stream(ctx, grant, here, conn);
  }

 private:
  const devices::Host h_;
};

}  // namespace

std::shared_ptr<DeviceHost> DevicesHost(std::shared_ptr<devices::Manager> m, std::string computer) {
  return std::make_shared<devicesHost>(std::move(m), std::move(computer));
}

// The handlers capture `this`, so the module has to outlive the map it returns.
Handlers DeviceRequests::handlers() {
  Handlers h;
  h["devices"] = [this](const Context& ctx, const Ask& a) { return devicesRequest(ctx, a.req); };
  h["artifact_send"] = [this](const Context& ctx, const Ask& a) { return artifactSendRequest(ctx, a.req); };
  return h;
}

// An empty session or a missing callback counts as not running here; testing `runs_here` first
// keeps an empty function from being called, which would throw.
bool DeviceRequests::runsHere(const std::string& session) const {
  return !session.empty() && p_.runs_here && p_.runs_here(session);
}

// A folder the host does not allow is dropped without an error, so the result can be empty.
std::vector<std::string> DeviceRequests::allowedDirs(const std::vector<std::string>& dirs) const {
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    if (std::optional<std::string> ok = host_.allowed(d)) out.push_back(*ok);
  }
  return out;
}

Response DeviceRequests::devicesRequest(const Context& ctx, const link::Request& req) {
  if (!p_.devices) return link::Refuse(std::string(kNoDevices));
  Result<std::optional<link::DeviceOp>> sub = link::DecodeSub<link::DeviceOp>(req.devices);
  // One refusal covers both a body that does not decode and a request without the "devices" part.
  if (!sub || !*sub) return link::Refuse(std::string(kRequestUnreadable));
  link::DeviceOp op = std::move(**sub);
  const bool here = runsHere(op.grant.session);

  // Set only after a successful fetch. The guard below refers to it and is declared later, so it
  // is destroyed first, while the function still exists; the build therefore stays on disk until
  // Do has returned.
  std::function<void()> cleanup;
  struct after {
    std::function<void()>& fn;
    ~after() {
      if (fn) fn();
    }
  } cleanUp{cleanup};
  // Without a ticket the install carries its own folders, which are cut down to those this runner
  // allows.
  if (op.op == "install" && op.install && op.install->ticket.empty()) {
    op.install->dirs = allowedDirs(op.install->dirs);
  } else if (op.op == "install" && op.install) {
    // Asked before the download, so an install the host would refuse costs no fetch.
    if (Status st = p_.devices->Check(ctx, op, here); !st)
      return link::Refuse(devices::deviceWords(st.error()));
    // exchange returns the former value, so of two installs arriving together just one sees false
    // and goes on.
    if (fetching_.exchange(true)) return link::Refuse(std::string(kFetchBusy));
    Result<fetched> got = fetchArtifact(ctx, *op.install);
    // Cleared as soon as the download ends, whether it worked or not; another fetch may start
    // while this build is being installed.
    fetching_ = false;
    if (!got) return link::Refuse(got.error().message());
    cleanup = got->cleanup;
    // The host now sees a local install: no ticket, and the fetched file's own folder as the one
    // allowed folder.
    op.install = link::InstallApp{.path = got->path, .dirs = {folderOf(got->path)}, .name = op.install->name};
  }
  Result<link::DeviceAnswer> answer = p_.devices->Do(ctx, op, here);
  if (!answer) return link::Refuse(devices::deviceWords(answer.error()));
  return Answer(*answer);
}

Result<DeviceRequests::fetched> DeviceRequests::fetchArtifact(const Context& ctx,
                                                              const link::InstallApp& app) const {
  // Checked before the folder is made and the hub is asked, because the name becomes part of the
  // path written below.
  std::string name = TRY(artifact::Name(app.name));
  Result<std::string> dir = MakePrivateTempDir("varnel-artifact-");
  if (!dir) return Failf("{}", kFetchFolder);
  const std::string folder = *dir;
  net::HttpClient client(net::HttpClientOptions{.timeout = kNoLimit});
  net::HttpRequest get{.method = "GET",
                       .url = artifactsURL(p_.hub_url),
                       .headers = {{"Authorization", "Bearer " + p_.token}, {"X-Varnel-Ticket", app.ticket}}};
  Result<std::unique_ptr<net::HttpStream>> body = client.Open(ctx, get);
  if (!body) {
    removeAll(folder);
    return Failf("{}", kFetchUnreachable);
  }
  if ((*body)->status() != 200) {
    const int status = (*body)->status();
    (*body)->Close();
    removeAll(folder);
    return Fail(Error(fmt::format(fmt::runtime(kFetchStatus), status)));
  }
  const std::string path = folder + "/" + name;
  net::HttpStream& stream = **body;
  // Save gets the expected size and digest along with the reader, so a body that does not match
  // them fails here.
  Status saved = artifact::Save(
      path, [&stream]() { return stream.Read(); }, app.size, app.sha256);
  stream.Close();
  if (!saved) {
    removeAll(folder);
    return Fail(saved.error());
  }
  // On success the folder belongs to the caller, who must run the cleanup; the failures above have
  // already removed it.
  return fetched{.path = path, .cleanup = [folder] { removeAll(folder); }};
}

Response DeviceRequests::artifactSendRequest(const Context& ctx, const link::Request& req) {
  Result<std::optional<link::ArtifactSend>> sub = link::DecodeSub<link::ArtifactSend>(req.artifact);
  if (!sub || !*sub || (*sub)->ticket.empty()) return link::Refuse(std::string(kRequestUnreadable));
  Result<link::ArtifactSent> sent = sendArtifact(ctx, **sub);
  if (!sent) return link::Refuse(sent.error().message());
  return Answer(*sent);
}

Result<link::ArtifactSent> DeviceRequests::sendArtifact(const Context& ctx,
                                                        const link::ArtifactSend& send) const {
  // Resolved against the allowed folders before anything is packed, so a path outside them is
  // never read into a pack.
  std::string path = TRY(artifact::InDirs(send.path, allowedDirs(send.dirs)));
  artifact::packed pack = TRY(artifact::Pack(path, send.platform));
  // Removes the pack on each way out from here on, including the early returns of TRY. The
  // descriptor opened below is declared later and so is closed first.
  struct after {
    std::function<void()>& fn;
    ~after() { fn(); }
  } cleanUp{pack.cleanup};
  artifact::hashed sum = TRY(artifact::Hash(pack.file));
  if (sum.bytes > artifact::kMostBytes) return Failf("{}", artifact::sizeMessage());
  UniqueFd fd(::open(pack.file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Failf("{}", artifact::kErrRead);
  net::HttpClient client(net::HttpClientOptions{.timeout = kNoLimit});
  net::HttpRequest put{.method = "PUT",
                       .url = artifactsURL(p_.hub_url),
                       .headers = {{"Authorization", "Bearer " + p_.token},
                                   {"X-Varnel-Ticket", send.ticket},
                                   {"Content-Type", "application/octet-stream"},
                                   {"X-Varnel-Artifact", pack.name},
                                   {"X-Varnel-Sha256", sum.sha256}}};
  Result<net::HttpResponse> answer =
      client.Upload(ctx, put, net::FileBody{.fd = fd.get(), .length = sum.bytes});
  if (!answer) return Failf("{}", kSendUnreachable);
  const int status = answer->status;
  // Other success codes count as failures too: 201 gives "The hub did not take the app (201)."
  if (status != 200 && status != 204) return Fail(Error(fmt::format(fmt::runtime(kSendStatus), status)));
  return link::ArtifactSent{.name = pack.name, .size = sum.bytes, .sha256 = sum.sha256};
}

Status devicesLive(const Context& ctx, const std::string& target, net::WebSocket& ws, DeviceHost& devices,
                   const std::function<bool(const std::string&)>& runs_here) {
  std::optional<link::DeviceGrant> grant;
  if (!target.empty()) {
    Result<link::DeviceGrant> g = DecodeJson<link::DeviceGrant>(target);
    if (!g) return Fail(net::CloseError(kCloseUnreadable, std::string(kRequestUnreadable)));
    grant = std::move(*g);
  }
  // A viewer without a grant, or whose grant names no session, counts as not from here.
  const bool here = grant && !grant->session.empty() && runs_here && runs_here(grant->session);
  return devices.Stream(ctx, grant ? &*grant : nullptr, here, ws);
}

}  // namespace varnel::runner
