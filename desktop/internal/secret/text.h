// Small text helpers the keychain code shares.
#pragma once

#include <string_view>

namespace varnel::desktop::secret {

// `s` without white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace varnel::desktop::secret
