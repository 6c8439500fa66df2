#include "internal/git/locks.h"

#include <algorithm>
#include <filesystem>

#include "internal/git/run.h"

namespace varnel::git {

namespace {
constexpr Duration kTopLimit = seconds(20);
}

Result<Release> CopyLocks::lockKey(const Context& ctx, const std::string& key) {
  if (Status st = ctx.Err(); !st) return Fail(st.error());
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(mu_);
    std::shared_ptr<Slot>& s = locks_[key];
    if (!s) s = std::make_shared<Slot>(1);
    slot = s;
  }
  // The token in the slot marks it held; a full slot makes the next taker
  // wait until the holder takes the token out again.
  if (Status st = slot->Push(ctx, 1); !st) return Fail(st.error());
  return Release([slot] {
    (void)slot->TryPop(); /* the holder's own token: always there */
  });
}

Result<Release> CopyLocks::lockCtx(const Context& ctx, const std::string& folder) {
  return lockKey(ctx, checkoutKey(folder));
}

std::string checkoutKey(const std::string& folder) {
  ScopedContext limited(WithTimeout(Context::Background(), kTopLimit));
  if (Result<std::string> top = repoTop(limited, folder)) return *top;
  if (std::optional<std::string> real = realPath(folder)) return *real;
  std::string clean = std::filesystem::path(folder).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

std::vector<std::string> lockOrder(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace varnel::git
