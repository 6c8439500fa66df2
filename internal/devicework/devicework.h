// The runner's device requests: "devices" operations from other computers
// handed to this computer's device host, app builds fetched from the hub
// before the host installs them, app builds of a session sent to the hub
// ("artifact_send"), and relayed live device viewers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/peers.h"
#include "internal/host/requests.h"
#include "internal/link/device_ops.h"

namespace varnel::net {
class WebSocket;
}
namespace varnel::devices {
class Manager;
}

namespace varnel::runner {

inline constexpr std::string_view kNoDevices =
    "This computer offers no devices: it needs Varnel with Xcode or the Android SDK.";
inline constexpr std::string_view kFetchBusy =
    "Another app is being fetched for a device on this computer; try again in a moment.";
inline constexpr std::string_view kFetchFolder = "A folder for the app could not be made on this computer.";
inline constexpr std::string_view kFetchUnreachable = "The app could not be fetched from the hub.";
inline constexpr std::string_view kFetchStatus = "The hub did not hand over the app ({}).";
inline constexpr std::string_view kSendUnreachable = "The app could not be sent to the hub.";
inline constexpr std::string_view kSendStatus = "The hub did not take the app ({}).";
inline constexpr std::string_view kArtifactsPath = "/api/v1/machines/artifacts";

// What the device requests are given by the composition.
struct DeviceParts {
  // This computer's device host; null when it has no device platform.
  std::shared_ptr<DeviceHost> devices;
  std::string hub_url;
  std::string token;
  // Whether a session (thread) runs on this computer: a live thread, or
  // one the state file knows a folder for.
  std::function<bool(const std::string& thread_id)> runs_here;
};

class DeviceRequests : public Module {
 public:
  DeviceRequests(Host& host, DeviceParts parts) : host_(host), p_(std::move(parts)) {}
  std::string_view name() const override { return "devices"; }
  Handlers handlers() override;

  bool runsHere(const std::string& session) const;
  // The cleaned form of each folder the runner allows, in order.
  std::vector<std::string> allowedDirs(const std::vector<std::string>& dirs) const;
  Response devicesRequest(const Context& ctx, const link::Request& req);
  Response artifactSendRequest(const Context& ctx, const link::Request& req);

  struct fetched {
    std::string path;
    std::function<void()> cleanup;
  };
  Result<fetched> fetchArtifact(const Context& ctx, const link::InstallApp& app) const;
  Result<link::ArtifactSent> sendArtifact(const Context& ctx, const link::ArtifactSend& send) const;

 private:
  Host& host_;
  const DeviceParts p_;
  // At most one app build is fetched at a time.
  std::atomic<bool> fetching_{false};
};

// This computer's device host on the manager, as the runner meets it: a
// relayed viewer refused or ended is told why while its reader still runs.
std::shared_ptr<DeviceHost> DevicesHost(std::shared_ptr<devices::Manager> m, std::string computer);

// Serves one relayed device viewer of a live tunnel: `target` is the
// viewer's grant as JSON (empty: none).
Status devicesLive(const Context& ctx, const std::string& target, net::WebSocket& ws, DeviceHost& devices,
                   const std::function<bool(const std::string&)>& runs_here);

}  // namespace varnel::runner
