#include "internal/host/agents.h"

namespace varnel::runner {

void withSteers(std::vector<Agent>& agents,
                const std::map<std::string, std::shared_ptr<agent::Runner>>& adapters) {
  for (Agent& a : agents) {
    auto it = adapters.find(a.provider);
    auto* steers = it == adapters.end() ? nullptr : it->second->abilities().steer_runner;
    a.steers = steers != nullptr && steers->Steers();
  }
}

}  // namespace varnel::runner
