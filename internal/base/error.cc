/*
 * Gives errors an identity that survives copying and wrapping, and turns internal messages into
 * text for display. Sentinel creates the identity, WithCause links errors into a chain, and Is
 * walks that chain. ForPeople masks through HideSecrets before it reshapes the text.
 */
#include "internal/base/error.h"

#include <re2/re2.h>

#include <cctype>

namespace varnel {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The address is the identity and the 0 is not read: copies share the pointer, while two
  // sentinels with equal text differ.
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(const Error& target) const {
  // Plain errors hold a null id_, so without this test any two of them would match.
  if (!target.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

std::string HideSecrets(std::string_view text) {
  static const re2::RE2 bearer(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]+)");
  static const re2::RE2 link(
      R"((https?://[^\s"'<>]*(?:sign-in|signin|login|magic|auth)[^\s"'<>?]*)\?[^\s"'<>]*)");
  static const re2::RE2 token_param(R"((?i)([?&](?:token|code|key|secret|access_token)=)[^&\s"'<>]+)");
  std::string out(text);
  re2::RE2::GlobalReplace(&out, bearer, R"(\1[hidden])");
  re2::RE2::GlobalReplace(&out, link, R"(\1?[hidden])");
  re2::RE2::GlobalReplace(&out, token_param, R"(\1[hidden])");
  return out;
}

std::string ForPeople(std::string_view message) {
  // The part prefix is a run of lower-case letters (with dashes or dots)
  // followed by ": ", as in "runner: " or "shelllink: ".
  static const re2::RE2 prefix(R"(^[a-z][a-z0-9._-]*: )");
  std::string out = HideSecrets(message);
  re2::StringPiece in(out);
  // One prefix is cut at most: "a: b: c" becomes "B: c.". The copy is built before out changes,
  // because in points into out.
  if (re2::RE2::Consume(&in, prefix)) out = std::string(in);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (out.empty()) return out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out.push_back('.');
  return out;
}

}  // namespace varnel
