// The runner's live tunnels and port shares: what internal/ports needs of
// the runner is handed over as functions by the composition.
#include "internal/machine/ports.h"

namespace varnel::runner {

Handlers Ports::handlers() {
  Handlers h;
  h["live"] = [this](const Context&, const Ask& a) {
    return tunnels_->LiveRequest(a.frame.thread_id, a.req);
  };
  h["screen"] = [this](const Context&, const Ask& a) {
    return tunnels_->ScreenRequest(a.frame.thread_id, a.req);
  };
  h["port_shares"] = [this](const Context&, const Ask& a) { return shares_->PortSharesRequest(a.req); };
  return h;
}

}  // namespace varnel::runner
