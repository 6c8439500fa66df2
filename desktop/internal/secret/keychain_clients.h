// The platform keychain clients behind OSKeyring. Each runs the platform's
// own tool, found through a path setting so that tests can use a stand-in,
// and never puts a secret on a command line (other users can read those).
//
// Values are stored as they are when they are plain printable text, which
// tokens are; any other value is stored as base64 behind a marker, so that
// the tools' text output gives every value back exactly.
#pragma once

#include <string>
#include <string_view>

#include "desktop/internal/secret/keyring.h"

namespace varnel::desktop::secret {

// macOS: the login keychain through /usr/bin/security. Reads and deletes
// take the item's names as arguments; a write is one command line of the
// tool's interactive mode (-i) fed on standard input, with the value in hex
// (-X), because the tool has no other way to take a password that keeps it
// out of its arguments.
class SecurityKeychain : public Keyring {
 public:
  explicit SecurityKeychain(std::string program = "/usr/bin/security") : program_(std::move(program)) {}

  Status Delete(const Context& ctx, const std::string& service, const std::string& account) override;
  Result<std::string> Get(const Context& ctx, const std::string& service,
                          const std::string& account) override;
  Status Set(const Context& ctx, const std::string& service, const std::string& account,
             std::string_view value) override;

 private:
  const std::string program_;
};

// Linux: the Secret Service through secret-tool, which reads the secret of
// a store from standard input. Items carry the attributes service and
// account.
class SecretServiceKeychain : public Keyring {
 public:
  explicit SecretServiceKeychain(std::string program = "/usr/bin/secret-tool")
      : program_(std::move(program)) {}

  // A session bus to reach the Secret Service on, and the tool.
  static bool Usable(const std::string& program = "/usr/bin/secret-tool");

  Status Delete(const Context& ctx, const std::string& service, const std::string& account) override;
  Result<std::string> Get(const Context& ctx, const std::string& service,
                          const std::string& account) override;
  Status Set(const Context& ctx, const std::string& service, const std::string& account,
             std::string_view value) override;

 private:
  const std::string program_;
};

// The stored form of a value, and the value back from a stored form.
std::string EncodeKeychainValue(std::string_view value);
Result<std::string> DecodeKeychainValue(std::string_view stored);

}  // namespace varnel::desktop::secret
