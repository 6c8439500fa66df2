// The keychain as the desktop app needs it: generic passwords by service and
// account, with a missing item told apart from every other failure. Every
// call can wait (the keychain may ask the person, or hang) and so takes a
// Context that bounds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::desktop::secret {

// The keychain client's own answer for a missing item.
extern const Error kErrNoItem;  // "keychain: no such item"

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual Status Delete(const Context& ctx, const std::string& service, const std::string& account) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& service,
                                  const std::string& account) = 0;
  // Adds the item or replaces the one with the same service and account.
  virtual Status Set(const Context& ctx, const std::string& service, const std::string& account,
                     std::string_view value) = 0;
};

// The person's login keychain, through the platform's client: the security
// tool on macOS; elsewhere the Secret Service where a session bus answers;
// with neither, a keychain that refuses everything (so the token store's
// private file applies).
class OSKeyring : public Keyring {
 public:
  Status Delete(const Context& ctx, const std::string& service, const std::string& account) override;
  Result<std::string> Get(const Context& ctx, const std::string& service,
                          const std::string& account) override;
  Status Set(const Context& ctx, const std::string& service, const std::string& account,
             std::string_view value) override;
};

// The platform's client that OSKeyring passes to, chosen once per process.
Keyring& PlatformKeychain();

// A keychain that refuses every call with "the keychain is not available".
class NoKeychain : public Keyring {
 public:
  Status Delete(const Context& ctx, const std::string& service, const std::string& account) override;
  Result<std::string> Get(const Context& ctx, const std::string& service,
                          const std::string& account) override;
  Status Set(const Context& ctx, const std::string& service, const std::string& account,
             std::string_view value) override;
};

// The error of a keychain call that its Context ended: "the keychain did not
// answer in time" when the deadline passed, keeping the context's error.
Error KeychainEnded(const Context& ctx);

}  // namespace varnel::desktop::secret
