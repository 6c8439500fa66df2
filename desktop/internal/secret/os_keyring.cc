/*
 * Picks the platform's keychain client on first use and passes every OSKeyring call to it, so all
 * OSKeyring objects share one client.
 */
#include "desktop/internal/secret/keychain_clients.h"
#include "desktop/internal/secret/keyring.h"

namespace varnel::desktop::secret {

Keyring& PlatformKeychain() {
  // A function-local static is initialized once even when threads race here. The client is not
  // deleted, so the reference stays valid until exit.
  static Keyring* chosen = []() -> Keyring* {
#if defined(__APPLE__)
    return new SecurityKeychain();
#else
    if (SecretServiceKeychain::Usable()) return new SecretServiceKeychain();
    return new NoKeychain();
#endif
  }();
  return *chosen;
}

Status OSKeyring::Delete(const Context& ctx, const std::string& service, const std::string& account) {
  return PlatformKeychain().Delete(ctx, service, account);
}

Result<std::string> OSKeyring::Get(const Context& ctx, const std::string& service,
                                   const std::string& account) {
  return PlatformKeychain().Get(ctx, service, account);
}

Status OSKeyring::Set(const Context& ctx, const std::string& service, const std::string& account,
                      std::string_view value) {
  return PlatformKeychain().Set(ctx, service, account, value);
}

}  // namespace varnel::desktop::secret
