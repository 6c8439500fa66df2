// The runner's live tunnels and port shares: what internal/ports needs of
// the runner, handed over as functions.
#include "internal/ports/live.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

// The tunnel callbacks read the runner through `this` whenever they are called, so the runner must
// outlive them. The device and screen callbacks hold their own shared_ptr instead.
void Runner::startPorts() {
  ports::TunnelOptions t;
  t.HubURL = o_.HubURL;
  t.Token = o_.Token;
  t.Name = o_.Name;
  t.PortsOff = o_.PortsOff;
  t.Log = o_.Log;
  // Tunnels live under the current run, not under one hub connection.
  t.LiveCtx = [this]() -> std::optional<Context> {
    // One hold of mu_ covers both the test and the read, so live_ cannot be reset in between. The
    // context leaves by value and stays usable after the unlock.
    MutexLock lock(mu_);
    if (!live_) return std::nullopt;
    return live_->ctx();
  };
  t.Kinds = [this] { return liveKinds(); };
  t.AllowedFor = [this](const std::string& thread_id, const std::string& work_dir) {
    return allowedFor(thread_id, work_dir);
  };
  t.RepoDirs = [this](const std::string& thread_id) {
    std::vector<std::string> dirs;
    // A thread without a live session gives an empty list, not an error.
    if (o_.Sessions && o_.Sessions->isAlive(thread_id)) {
      for (const auto& [name, dir] : o_.Sessions->repoDirs(thread_id)) dirs.push_back(dir);
    }
    return dirs;
  };
  t.ListServers = o_.ListServers;
  if (o_.Live) t.LiveView = o_.Live;
  // Without a device host DeviceStream stays unset, and likewise the screen pair below.
  if (std::shared_ptr<DeviceHost> devices = o_.Devices) {
    t.DeviceStream = [devices](const Context& ctx, const std::string& target, net::WebSocket& ws) {
      return devices->Stream(ctx, RawJson{target}, false, ws);
    };
  }
  if (std::shared_ptr<RemoteScreen> screen = o_.Screen) {
    t.ScreenOn = [screen] { return screen->On(); };
    t.ScreenServe = [screen](const Context& ctx, const std::string& thread_id, const RawJson& ask,
                             net::WebSocket& ws) { return screen->Serve(ctx, thread_id, ask, ws); };
  }
  t.clock = o_.Now;
  // t is moved from here, so its fields must all be filled above.
  tunnels_ = std::make_unique<ports::Tunnels>(std::move(t));
  shares_ = std::make_unique<ports::Shares>(o_.HubURL, o_.Token);
}

}  // namespace varnel::runner
