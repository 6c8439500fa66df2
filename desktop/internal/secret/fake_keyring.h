// An in-process keychain for tests: items in memory, and faults to inject per
// operation (a refusal, another failure, a forced not-found) and a delay that
// honours the caller's Context.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/internal/secret/keyring.h"
#include "internal/base/clock.h"

namespace varnel::desktop::secret {

class FakeKeyring : public Keyring {
 public:
  enum class Op { kDelete, kGet, kSet };

  explicit FakeKeyring(const Clock& clock = RealClock()) : clock_(&clock) {}

  // Every later call of `op` fails with `err` (kErrNoItem for a forced
  // not-found); nullopt clears the fault.
  void Inject(Op op, std::optional<Error> err);
  // Every call first waits `d` on the clock; a Context that ends first ends
  // the call with KeychainEnded.
  void SetDelay(Duration d);

  // Direct access to the items, bypassing faults and delay.
  void Put(const std::string& service, const std::string& account, std::string value);
  std::optional<std::string> Peek(const std::string& service, const std::string& account) const;
  int Calls() const;

  Status Delete(const Context& ctx, const std::string& service, const std::string& account) override;
  Result<std::string> Get(const Context& ctx, const std::string& service,
                          const std::string& account) override;
  Status Set(const Context& ctx, const std::string& service, const std::string& account,
             std::string_view value) override;

 private:
  // Counts the call, waits the delay and answers the injected fault, if any.
  Status enter(const Context& ctx, Op op);

  const Clock* clock_;
  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Op, Error> faults_;
  Duration delay_ = Duration::zero();
  int calls_ = 0;
};

}  // namespace varnel::desktop::secret
