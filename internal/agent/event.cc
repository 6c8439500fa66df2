#include "internal/agent/event.h"

namespace varnel::agent {

bool Reached(const std::optional<Limits>& limits) { return limits && limits->status == "rejected"; }

bool Empty(const std::optional<PlanExtras>& extras) {
  return !extras || (!extras->extra_usage && !extras->reset_credits);
}

}  // namespace varnel::agent
