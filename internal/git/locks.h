// Checkout locks: one-slot locks per key, so two sessions never run git in
// one checkout at the same time. Keys are checkouts (their real top folder)
// and a few other texts ("workspace" + NUL + project folder, "spare:" +
// folder, "handoff-session:" + thread id) that share the table without
// clashing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"

namespace varnel::git {

// Frees a held slot; the holder calls it exactly once.
using Release = std::function<void()>;

class CopyLocks {
 public:
  // Waits until the key's slot is free or ctx ends (then nothing is held
  // and the context's error is returned). A key is not re-entrant.
  Result<Release> lockKey(const Context& ctx, const std::string& key);
  // lockKey with the checkout key of `folder`.
  Result<Release> lockCtx(const Context& ctx, const std::string& folder);

 private:
  using Slot = Queue<char>;
  Mutex mu_;  // guards the map only, never held while waiting
  std::map<std::string, std::shared_ptr<Slot>> locks_ VARNEL_GUARDED_BY(mu_);
};

// The key of the checkout that holds `folder`: its real top folder (found
// within 20 s), else the folder's real path, else its cleaned path.
std::string checkoutKey(const std::string& folder);
// Sorted in byte order without repeats; the order several locks are taken in.
std::vector<std::string> lockOrder(std::vector<std::string> keys);

}  // namespace varnel::git
