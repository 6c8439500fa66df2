// A reference reading of a JSON text as Go's encoding/json reads it into
// interface values, written independently of the kit's parser so the fuzzer
// can compare the two: which texts are taken, and where each member of the
// outermost object or list begins and ends.
//
// Go takes invalid UTF-8 and lone surrogate escapes (they read as U+FFFD)
// and refuses numbers beyond the range of a double.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::fuzz {

struct GoReading {
  // The text is one JSON value with only spaces around it, and every number
  // fits a double.
  bool valid = false;
  // Grammar aside, what the text holds.
  bool lone_surrogate = false;
  bool invalid_utf8 = false;
  bool out_of_range = false;
  // Nested deeper than the kit's parser allows (512), a limit it keeps on
  // purpose.
  bool too_deep = false;
  // The outermost value's kind: '{', '[' or 0 for anything else.
  char outer = 0;
  // The members of the outermost object in order (keys unescaped as Go
  // unescapes them), or the items of the outermost list (keys empty), each
  // with its value's exact source text.
  std::vector<std::pair<std::string, std::string_view>> members;
};

GoReading ReadAsGo(std::string_view text);

// The source text of the last member named `key` (the one Go keeps), or
// nullopt-like false in `found`.
std::string_view LastMember(const GoReading& r, std::string_view key, bool& found);

}  // namespace varnel::fuzz
