// This computer's simulators, emulators and phones as the desktop core
// wires them: the device manager on the profile's devices folder, with this
// computer's device choices and the ended-use records attached, and the
// device MCP server that grants each agent session its device tools, the
// device host for other computers, and the device-host switch: its
// choices, their routes in the window, and what the shell is told of the
// devices others use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/devices_host.h"
#include "desktop/internal/shelllink/records.h"
#include "desktop/seams.h"
#include "desktop/standins.h"
#include "internal/base/log.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"

namespace varnel::desktop {

namespace shelllink {
class Server;
}
class Confirmations;

struct DevicesOptions {
  // The manager works in its devices/ folder and the choices last in its
  // devices-host.json.
  std::string profile_dir;
  std::shared_ptr<Logger> log;
  std::shared_ptr<settings::Store> settings;
  // Where shared use and phones last; none for a development profile.
  SwitchStore store;
  std::shared_ptr<shelllink::Server> link;
  // Takes down the "send the devices in use again" flag; true when it was
  // up. Null: never.
  std::function<bool()> take_resend;
  // The manager's platforms; nullopt: simulators and Android's.
  std::optional<std::vector<devices::backendMaker>> platforms;
  // Finds a device by id; null: the manager's Get.
  std::function<Result<devices::Device>(const Context&, const std::string&)> get;
};

class DesktopDevices : public Devices {
 public:
  explicit DesktopDevices(DevicesOptions o);
  ~DesktopDevices() override;

  // The person's yes in the window and the notices' shell call, which the
  // screen's part of the app holds; the host routes need them.
  void UseAsking(Confirmations* ask, std::function<bool(const shelllink::Notification&)> tell_shown);

  void SetEndedFile(const std::string& path) override { m_->SetEndedFile(path); }
  Status StartMCP() override { return mcp_.Start(); }
  void CloseMCP() override { mcp_.Close(); }
  void Close() override { m_->Close(); }
  void WatchInUse(const Context& ctx) override;
  void WatchHost(const Context& ctx) override { watchHost(ctx, seconds(1)); }
  void ShowNotices() override;
  bool HasPlatform() override { return m_->Available(); }
  void SetOwner(const std::string& user_id, const std::string& name) override { m_->SetOwner(user_id, name); }
  McpGrant GrantAs(const std::string& thread_id, const std::string& person) override {
    auto g = mcp_.GrantAs(thread_id, person);
    return {.entry = std::move(g.entry), .release = std::move(g.revoke)};
  }
  std::shared_ptr<runner::DeviceHost> Host(const std::string& computer) override;
  void Routes(net::Router& router, const std::string& computer) override;
  Status End(const std::string& device, const std::string& holder, const std::string& words) override;

  devices::Manager& manager() { return *m_; }
  devices::LocalStore& local() { return *opened_.local; }

  void watchHost(const Context& ctx, Duration period);
  // Sends the devices in use when they changed or a resend is due; true
  // when sent.
  bool sendInUse();
  // The plugged phone `id`, when it is one (pluggedPhone).
  std::optional<devices::Device> pluggedPhone(const Context& ctx, const std::string& id);

 private:
  void hostRoutes(net::Router& router);

  const DevicesOptions o_;
  const std::shared_ptr<devices::Manager> m_;
  OpenedLocal opened_;
  std::atomic<bool> unread_{false};
  devices::MCP mcp_{m_};
  Confirmations* ask_ = nullptr;
  std::function<bool(const shelllink::Notification&)> tell_shown_;
  Mutex noticeMu_;
  Mutex devicesMu_;
  Mutex sentMu_;
  std::string sent_ VARNEL_GUARDED_BY(sentMu_);
  bool sentAny_ VARNEL_GUARDED_BY(sentMu_) = false;
};

}  // namespace varnel::desktop
