// A reader for the part of TOML that agents' settings files use. Numbers,
// dates and times are kept as their raw text; repeated keys and headers
// replace or add to what came before; arrays of tables are read but left
// out of the result.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::mcp {

struct TomlValue;
using TomlTable = std::map<std::string, TomlValue>;

struct TomlValue {
  enum class Kind { kText, kBool, kOther, kList, kTable };
  Kind kind = Kind::kOther;
  std::string text;  // kText: the string; kOther: the raw token
  bool boolean = false;
  std::vector<TomlValue> list;
  TomlTable table;

  bool isText() const { return kind == Kind::kText; }
  bool isTable() const { return kind == Kind::kTable; }
  bool isList() const { return kind == Kind::kList; }
};

// Arrays and inline tables nest at most this deep.
inline constexpr int kTomlMaxDepth = 128;

// The root table of `text`, or the first error as "line N: message".
Result<TomlTable> parseTOML(std::string_view text);

}  // namespace varnel::mcp
