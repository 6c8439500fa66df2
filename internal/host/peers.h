// The other subsystems' objects the runner is given: the vitals reader,
// this computer's devices and remote screen, the deploy executor and the
// listener scan of "servers".
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/host/wire.h"
#include "internal/link/deploy.h"
#include "internal/link/device_ops.h"

namespace varnel::net {
class WebSocket;
}

namespace varnel::runner {

// Reads the machine's vitals; the reading is the data of a "vitals" frame.
class VitalsReader {
 public:
  virtual ~VitalsReader() = default;
  virtual Result<RawJson> Read(const Context& ctx, const std::map<std::string, int>& pids) = 0;
};

// Phones and simulators of this computer. `here` is true when the grant's
// session is a thread of this runner.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  virtual Result<link::DeviceAnswer> Do(const Context& ctx, const link::DeviceOp& op, bool here) = 0;
  // Asked before an app build is fetched for "install", so a refused party
  // costs no download; checks nothing unless the host does.
  virtual Status Check(const Context& ctx, const link::DeviceOp& op, bool here) {
    (void)ctx, (void)op, (void)here;
    return OkStatus();
  }
  // Serves one relayed live viewer; `grant` may be null.
  virtual Status Stream(const Context& ctx, const link::DeviceGrant* grant, bool here,
                        net::WebSocket& ws) = 0;
};

// The remote screen of this computer.
class RemoteScreen {
 public:
  virtual ~RemoteScreen() = default;
  virtual bool On() = 0;
  virtual link::DesktopStatus Status() = 0;
  // Serves a viewer of the screen over `ws`; refused while it is off.
  virtual varnel::Status Serve(const Context& ctx, const std::string& text, const RawJson& ask,
                               net::WebSocket& ws) {
    (void)ctx, (void)text, (void)ask, (void)ws;
    return Failf("Remote desktop is off on this computer.");
  }
};

// Runs deployments.
class DeployExecutor {
 public:
  virtual ~DeployExecutor() = default;
  // Starts the job once per id in a worker of its own and returns at once.
  virtual void Start(const Context& ctx, const link::DeployJob& job) = 0;
  // The recent logs of an environment's containers (a service of it, or
  // all when the ask names none).
  virtual Result<std::string> AppLogs(const Context& ctx, const link::DeployLogsAsk& ask) {
    (void)ctx, (void)ask;
    return Failf("This device runs no deployments.");
  }
  // The environment's containers with their state and figures.
  virtual Result<std::vector<link::DeployContainer>> Containers(const Context& ctx,
                                                                const std::string& environment) {
    (void)ctx, (void)environment;
    return Failf("This device runs no deployments.");
  }
};

// The tag a device runs deployments under, exactly as written.
inline constexpr std::string_view kDeployTag = "deploy";

// True when this device runs deployments: it has an executor and its tags
// hold the deploy tag.
inline bool RunsDeployments(const std::shared_ptr<DeployExecutor>& executor,
                            const std::vector<std::string>& tags) {
  return executor && std::find(tags.begin(), tags.end(), kDeployTag) != tags.end();
}

// The listeners whose process works inside one of the folders. Unset:
// listing is not supported here.
using ServersFunc = std::function<link::Servers(const Context&, const std::vector<std::string>& folders)>;

}  // namespace varnel::runner
