// The three forms in which the package's "devices: " errors reach people.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::devices {

inline constexpr std::string_view kPrefix = "devices: ";

// A failed MCP tool result: the prefix dropped.
std::string mcpWords(std::string_view text);
// An answer of the runner's "devices" request: the prefix dropped and the
// first letter upper-cased; "That did not work." when nothing is left.
std::string deviceWords(std::string_view text);
// Viewers and device-list problems: as deviceWords, with a full stop added.
// Not the kit's ForPeople: that cuts any lower-case prefix and adds no full
// stop after "?".
std::string plain(std::string_view text);

// The text with its first letter in lower case, for a helper's sentence
// that becomes part of one of ours.
std::string lowerFirst(std::string_view text);

// A fixed "devices: " error.
inline Error sentence(std::string_view text) { return Error(std::string(text)); }

// ASCII letters in lower case; other bytes unchanged.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Several errors as one, one a line.
Error joinErrors(const std::vector<Error>& errs);

inline std::string mcpWords(const Error& e) { return mcpWords(e.message()); }
inline std::string deviceWords(const Error& e) { return deviceWords(e.message()); }
inline std::string plain(const Error& e) { return plain(e.message()); }

}  // namespace varnel::devices
