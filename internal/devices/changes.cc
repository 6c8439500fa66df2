/*
 * Registers signals under rising ids and raises them, both under the shared state's lock.
 */
#include "internal/devices/changes.h"

namespace varnel::devices {

std::pair<std::shared_ptr<Signal>, std::function<void()>> notifier::subscribe() {
  auto sig = std::make_shared<Signal>();
  uint64_t id = 0;
  {
    MutexLock lock(s_->mu);
    id = s_->next++;
    s_->subs[id] = sig;
  }
  // Weak, so a cancel function that outlives the notifier does nothing and keeps no state alive.
  std::weak_ptr<state> weak = s_;
  return {sig, [weak, id] {
            if (auto s = weak.lock()) {
              MutexLock lock(s->mu);
              s->subs.erase(id);
            }
          }};
}

void notifier::signal() const {
  MutexLock lock(s_->mu);
  for (const auto& [id, sig] : s_->subs) sig->Notify();
}

}  // namespace varnel::devices
