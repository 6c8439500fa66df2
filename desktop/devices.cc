#include "desktop/devices.h"

#include "internal/devices/androidsdk/android.h"
#include "internal/devices/host.h"
#include "internal/devices/simulator/ios.h"
#include "internal/devices/viewer_conn.h"
#include "internal/host/peers.h"
#include "internal/net/websocket.h"

namespace varnel::desktop {
namespace {

std::shared_ptr<devices::Manager> openManager(const std::string& profile_dir, std::shared_ptr<Logger> log) {
  devices::Options o;
  o.Dir = profile_dir + "/devices";
  o.Log = log;
  o.Platforms = {devices::simulator::Maker(), devices::androidsdk::Maker()};
  auto m = devices::Manager::New(std::move(o));
  // The keychain keeper comes with the sharing switches; until then the
  // phones and shared use last for this run only.
  auto [store, err] = devices::OpenLocal(profile_dir);
  if (!err && log) {
    log->Warn("desktop: this computer's device choices could not be read; its devices are not offered",
              {{"error", err.error()}});
  }
  m->SetLocal(std::move(store));
  return m;
}

// The device host as the runner meets it.
class runnerHost final : public runner::DeviceHost {
 public:
  runnerHost(std::shared_ptr<devices::Manager> m, std::string computer)
      : h_(std::move(m), std::move(computer)) {}
  Result<link::DeviceAnswer> Do(const Context& ctx, const link::DeviceOp& op, bool here) override {
    return h_.Do(ctx, op, here);
  }
  Status Check(const Context& ctx, const link::DeviceOp& op, bool here) override {
    return h_.Check(ctx, op, here);
  }
  Status Stream(const Context& ctx, const link::DeviceGrant* grant, bool here, net::WebSocket& ws) override {
    Status st = OkStatus();
    {
      devices::wsConn conn(ws, ctx);
      st = h_.Stream(ctx, grant, here, conn);
      // A viewer refused or ended is told why while its reader still runs
      // to see the answer to the close.
      if (!st) {
        if (std::optional<net::CloseInfo> c = net::ClosedWith(st.error()); c && !ctx.Done())
          (void)ws.Close(ctx, c->code, c->reason);
      }
    }
    return st;
  }

 private:
  const devices::Host h_;
};

}  // namespace

std::shared_ptr<runner::DeviceHost> DesktopDevices::Host(const std::string& computer) {
  return std::make_shared<runnerHost>(m_, computer);
}

Status DesktopDevices::End(const std::string& device, const std::string& holder, const std::string& words) {
  return m_->End(device, holder, words);
}

DesktopDevices::DesktopDevices(const std::string& profile_dir, std::shared_ptr<Logger> log,
                               SwitchStore host_choices)
    : m_(openManager(profile_dir, std::move(log))), host_choices_(std::move(host_choices)) {}

}  // namespace varnel::desktop
