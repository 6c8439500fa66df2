// The live tunnels and port shares of this machine as a module of the
// runner: "live", "screen" and "port_shares", over internal/ports.
#pragma once

#include <memory>
#include <string_view>

#include "internal/host/module.h"
#include "internal/ports/live.h"

namespace varnel::runner {

class Ports : public Module {
 public:
  // `tunnels` in full but for what the runner hands over: the current run's
  // context, the live kinds, the folder checks and the session's folders.
  Ports(ports::TunnelOptions tunnels, const std::string& hub_url, const std::string& token)
      : tunnels_(std::make_unique<ports::Tunnels>(std::move(tunnels))),
        shares_(std::make_unique<ports::Shares>(hub_url, token)) {}
  std::string_view name() const override { return "ports"; }
  Handlers handlers() override;
  // The shares' forwards stop with the runner's shutdown.
  void shutdown() override { shares_->StopAll(); }

 private:
  std::unique_ptr<ports::Tunnels> tunnels_;
  std::unique_ptr<ports::Shares> shares_;
};

}  // namespace varnel::runner
