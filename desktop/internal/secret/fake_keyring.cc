/*
 * Serves keychain calls from a map in memory. Get, Set and Delete first go through enter(), which
 * counts the call, waits out the delay and returns an injected fault. Only when it succeeds do
 * they lock mu_ again and touch the items, so a failed call changes nothing.
 */
#include "desktop/internal/secret/fake_keyring.h"

namespace varnel::desktop::secret {

void FakeKeyring::Inject(Op op, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    faults_.insert_or_assign(op, std::move(*err));
  } else {
    faults_.erase(op);
  }
}

void FakeKeyring::SetDelay(Duration d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void FakeKeyring::Put(const std::string& service, const std::string& account, std::string value) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign({service, account}, std::move(value));
}

std::optional<std::string> FakeKeyring::Peek(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int FakeKeyring::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Status FakeKeyring::enter(const Context& ctx, Op op) {
  Duration delay;
  std::optional<Error> fault;
  {
    // The delay and the fault are copied under the lock and used after it is released. A waiting
    // call thus blocks no other thread, and an Inject() made during the wait does not affect it.
    std::lock_guard lock(mu_);
    ++calls_;
    delay = delay_;
    if (auto it = faults_.find(op); it != faults_.end()) fault = it->second;
  }
  // A Context that has ended wins over an injected fault. With no delay set, the clock is not
  // used.
  if (ctx.Done() || (delay > Duration::zero() && !clock_->Sleep(ctx, delay))) {
    return Fail(KeychainEnded(ctx));
  }
  if (fault) return Fail(*fault);
  return OkStatus();
}

Status FakeKeyring::Delete(const Context& ctx, const std::string& service, const std::string& account) {
  TRY(enter(ctx, Op::kDelete));
  std::lock_guard lock(mu_);
  if (items_.erase({service, account}) == 0) return Fail(kErrNoItem);
  return OkStatus();
}

Result<std::string> FakeKeyring::Get(const Context& ctx, const std::string& service,
                                     const std::string& account) {
  TRY(enter(ctx, Op::kGet));
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return Fail(kErrNoItem);
  return it->second;
}

Status FakeKeyring::Set(const Context& ctx, const std::string& service, const std::string& account,
                        std::string_view value) {
  TRY(enter(ctx, Op::kSet));
  std::lock_guard lock(mu_);
  items_.insert_or_assign({service, account}, std::string(value));
  return OkStatus();
}

}  // namespace varnel::desktop::secret
