/*
 * Defines the missing-item sentinel, the error for a call that its Context ended, and the keychain
 * that refuses everything.
 */
#include "desktop/internal/secret/keyring.h"

namespace varnel::desktop::secret {

const Error kErrNoItem = Error::Sentinel("keychain: no such item");

namespace {
const Error kErrUnavailable = Error::Sentinel("the keychain is not available");
}  // namespace

Error KeychainEnded(const Context& ctx) {
  Status err = ctx.Err();
  if (err) return Error("the keychain call was stopped");
  // A passed deadline gets a readable message but keeps its cause, so Is still matches
  // kErrDeadlineExceeded. Other context errors go back unchanged.
  if (Is(err.error(), kErrDeadlineExceeded)) {
    return Error::WithCause("the keychain did not answer in time", err.error());
  }
  return err.error();
}

Status NoKeychain::Delete(const Context&, const std::string&, const std::string&) {
  return Fail(kErrUnavailable);
}

Result<std::string> NoKeychain::Get(const Context&, const std::string&, const std::string&) {
  return Fail(kErrUnavailable);
}

Status NoKeychain::Set(const Context&, const std::string&, const std::string&, std::string_view) {
  return Fail(kErrUnavailable);
}

}  // namespace varnel::desktop::secret
