// What stands in each seam until its part is built: the least the start-up,
// the shell messages and the shutdown ask of it. The MCP servers and the
// window listen on loopback, so their addresses exist and are freed at
// their close; nothing else happens.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/browser_shell.h"
#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/server.h"
#include "desktop/seams.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace varnel::net {
class Listener;
}

namespace varnel::desktop {

// A loopback port held open for a server that is not built yet.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  // Listens on 127.0.0.1:<port>; port 0 (or a port that is taken, when
  // `fallback`) takes a free one.
  Status Open(int port = 0, bool fallback = true);
  void Close();
  int Port() const;

 private:
  mutable Mutex mu_;
  std::unique_ptr<net::Listener> ln_ VARNEL_GUARDED_BY(mu_);
};

class StandInBrowser : public Browser {
 public:
  Status StartMCP() override { return mcp_.Open(); }
  void CloseMCP() override { mcp_.Close(); }
  void Reattach(const Context&) override {}
  McpGrant Grant(const std::string&) override {
    return {.entry = {}, .release = [] {}};
  }
  void CloseThread(const std::string&) override {}
  Status Stream(const Context&, const std::string&, const std::string&, net::WebSocket&) override {
    return Failf("browser: that tab is not open");
  }
  // No tab is open through this build, so news of one changes nothing
  // once it reads.
  Status TabNews(const std::string&, const RawJson& data) override {
    TRY(ReadTabNews(data));
    return OkStatus();
  }

 private:
  HeldPort mcp_;
};

class StandInDevices : public Devices {
 public:
  // The device manager's folder, and where the device-host choices last.
  StandInDevices(std::string dir, SwitchStore host_choices)
      : dir_(std::move(dir)), host_choices_(std::move(host_choices)) {}
  void SetEndedFile(const std::string&) override {}
  Status StartMCP() override { return mcp_.Open(); }
  void CloseMCP() override { mcp_.Close(); }
  void Close() override {}
  void WatchInUse(const Context&) override {}
  void WatchHost(const Context&) override {}
  void ShowNotices() override {}
  bool HasPlatform() override { return false; }
  void SetOwner(const std::string&, const std::string&) override {}
  McpGrant GrantAs(const std::string&, const std::string&) override {
    return {.entry = {}, .release = [] {}};
  }
  std::shared_ptr<runner::DeviceHost> Host(const std::string&) override { return nullptr; }
  Status End(const std::string&, const std::string&, const std::string&) override {
    return Failf("devices: nobody is using this device now");
  }

 private:
  [[maybe_unused]] const std::string dir_;
  [[maybe_unused]] const SwitchStore host_choices_;
  HeldPort mcp_;
};

class StandInScreen : public Screen {
 public:
  // A development profile keeps the remote-desktop switch in memory only
  // (no store) and is the only one that may name a test screen source.
  StandInScreen(bool dev_profile, SwitchStore remote_desktop)
      : dev_profile_(dev_profile), switch_(std::move(remote_desktop)) {}
  void Off() override {}
  void Held() override {}
  void TryRestore() override {}
  void Closing() override {}
  void End(const std::string&) override {}
  void AccountShown() override {}
  void OpenToOthers(bool) override {}
  std::shared_ptr<runner::RemoteScreen> Server() override { return nullptr; }

 private:
  [[maybe_unused]] const bool dev_profile_;
  [[maybe_unused]] const SwitchStore switch_;
};

}  // namespace varnel::desktop
