// This computer's simulators, emulators and phones as the desktop core
// wires them: the device manager on the profile's devices folder, with this
// computer's device choices and the ended-use records attached, and the
// device MCP server that grants each agent session its device tools, and
// the device host for other computers. The watchers of the sharing
// switches keep their stand-in behaviour until they are built.
#pragma once

#include <memory>
#include <string>

#include "desktop/seams.h"
#include "desktop/standins.h"
#include "internal/base/log.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"

namespace varnel::desktop {

class DesktopDevices : public Devices {
 public:
  // `profile_dir` is the profile folder: the manager works in its devices/
  // folder and the choices last in its devices-host.json. `host_choices`
  // is where the device-host switch's keychain keeper will keep them.
  DesktopDevices(const std::string& profile_dir, std::shared_ptr<Logger> log, SwitchStore host_choices);

  void SetEndedFile(const std::string& path) override { m_->SetEndedFile(path); }
  Status StartMCP() override { return mcp_.Start(); }
  void CloseMCP() override { mcp_.Close(); }
  void Close() override { m_->Close(); }
  void WatchInUse(const Context&) override {}
  void WatchHost(const Context&) override {}
  void ShowNotices() override {}
  bool HasPlatform() override { return m_->Available(); }
  void SetOwner(const std::string& user_id, const std::string& name) override { m_->SetOwner(user_id, name); }
  McpGrant GrantAs(const std::string& thread_id, const std::string& person) override {
    auto g = mcp_.GrantAs(thread_id, person);
    return {.entry = std::move(g.entry), .release = std::move(g.revoke)};
  }
  std::shared_ptr<runner::DeviceHost> Host(const std::string& computer) override;
  void Routes(net::Router& router, const std::string& computer) override { m_->Routes(router, computer); }
  Status End(const std::string& device, const std::string& holder, const std::string& words) override;

  devices::Manager& manager() { return *m_; }

 private:
  const std::shared_ptr<devices::Manager> m_;
  [[maybe_unused]] const SwitchStore host_choices_;
  devices::MCP mcp_{m_};
};

}  // namespace varnel::desktop
