/*
 * Puts the forwarder of internal/forward behind the PortForwarder interface and passes each call
 * straight through.
 */
#include "desktop/forwarder.h"

#include <utility>

namespace varnel::desktop {

namespace {

class HubForwarder final : public PortForwarder {
 public:
  // The default Limits give what the header promises: no connection limit, no idle close and no
  // wait after a refused tunnel.
  HubForwarder(TunnelDial dial, const Clock* clock) : f_(std::move(dial), forward::Limits{}, clock) {}

  Result<Forward> StartTarget(const Target& t, int wished) override { return f_.StartTarget(t, wished); }
  bool Stop(int local_port) override { return f_.Stop(local_port); }
  void StopAll() override { f_.StopAll(); }
  std::vector<Forward> List() override { return f_.List(); }

 private:
  forward::Forwarder f_;
};

}  // namespace

std::unique_ptr<PortForwarder> NewPortForwarder(TunnelDial dial, const Clock* clock) {
  return std::make_unique<HubForwarder>(std::move(dial), clock);
}

}  // namespace varnel::desktop
