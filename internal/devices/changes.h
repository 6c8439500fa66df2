// Change subscribers: each holds a one-slot signal, raised without waiting,
// so a slow subscriber keeps just one pending signal and never blocks the
// one that signals.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/queue.h"

namespace varnel::devices {

class notifier {
 public:
  // The subscriber's signal and the function that cancels it.
  std::pair<std::shared_ptr<Signal>, std::function<void()>> subscribe();
  // One signal to every subscriber. Its own lock is a leaf: any other may
  // be held around it.
  void signal() const;

 private:
  struct state {
    Mutex mu;
    uint64_t next VARNEL_GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<Signal>> subs VARNEL_GUARDED_BY(mu);
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace varnel::devices
