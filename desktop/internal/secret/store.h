// The desktop app's secrets: machine tokens by id, kept in the keychain and,
// only when the keychain refuses one, in a private file of the profile
// folder; and single named keychain items for other secrets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/internal/secret/keyring.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::desktop::secret {

// The answer of both Load operations when nothing holds the secret.
extern const Error kErrNotFound;  // "secret: not found"

// Where Save put a token.
enum class Where { kKeyring, kFile };
// "keyring" or "file".
const char* WhereName(Where w);

// Machine tokens. A token is the keychain item (service, id); its fallback
// file is <dir>/machine-token-<safe id>. Ids are a machine id, or "window-"
// and a machine id for the kept window session of a switched-away account.
// A plain value: no state besides the names, no locks; each call goes to the
// keychain (and the file) afresh.
struct Store {
  std::string service;  // the profile's keychain service
  std::string dir;      // the profile folder
  std::shared_ptr<Keyring> keyring;

  // Stores the token in the keychain, or in the private file when the
  // keychain refuses it.
  Result<Where> Save(const Context& ctx, const std::string& id, std::string_view token) const;
  // The keychain's token wins over the file's; kErrNotFound when neither
  // holds one.
  Result<std::string> Load(const Context& ctx, const std::string& id) const;
  // Removes the token from both places; leftovers that cannot be removed are
  // not reported.
  void Delete(const Context& ctx, const std::string& id) const;

  // The fallback file of an id.
  std::string FilePath(const std::string& id) const;
};

// The id with every character other than an ASCII letter, digit, "-" or "_"
// replaced by one "_", so that it can stand in a file name.
std::string SafeID(std::string_view id);

// One named keychain item.
struct Item {
  std::string service;
  std::string account;
  std::shared_ptr<Keyring> keyring;

  // The value, which may be empty; kErrNotFound when the item is missing.
  Result<std::string> Load(const Context& ctx) const;
  Status Save(const Context& ctx, std::string_view value) const;
  // A missing item counts as deleted.
  Status Delete(const Context& ctx) const;
};

}  // namespace varnel::desktop::secret
