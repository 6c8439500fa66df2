// JSON text as our peers write it. The hub and the other peers are Go-style
// programs and golden texts depend on their exact bytes, so the writer here
// escapes strings and prints numbers the way Go's encoding/json does rather
// than the way Boost's serializer does. Reading is the kit's own, into
// Boost.JSON values, and takes what Go's reader takes; it never throws.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"

namespace varnel {

// Parses one JSON text (RFC 8259, nothing after the value but spaces), as
// Go's encoding/json reads it: each unpaired surrogate escape and each byte
// that is not part of valid UTF-8 inside a string reads as U+FFFD; numbers
// read exactly (the nearest double; integers as int64, else uint64, when
// they fit); a number past a double's range is an error naming its key
// ("json: cannot unmarshal number 1e309 into key \"limit\": out of range")
// and one too small to tell from zero reads as zero (0e309 is 0). A syntax
// error gives its byte offset.
Result<boost::json::value> ParseJson(std::string_view text);

// The source text of the one JSON value at the front of `text`, read as
// ParseJson reads it, spaces before it included; what follows the value is
// not looked at, as a stream reader that decodes one value leaves it.
Result<std::string_view> FirstJsonValue(std::string_view text);

// The compact text of a value: no spaces, strings escaped as Go escapes them
// (<, >, &, U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd),
// integers as integers, doubles as the shortest text that reads back.
std::string WriteJson(const boost::json::value& value);

// Re-lays a valid JSON text out as Go's json.MarshalIndent does with the
// prefix "" and the indent "  ": one member or element per line, `"key": value`,
// empty objects and lists as `{}` and `[]`. No line feed is added at the end.
// An invalid text gets an error.
Result<std::string> IndentJson(std::string_view text);

// The building blocks of the record mapping (record.h).
namespace json_detail {

void AppendString(std::string& out, std::string_view s);
// NaN and the infinities have no JSON form: they are written as null and
// the call answers false.
bool AppendDouble(std::string& out, double d);
bool AppendValue(std::string& out, const boost::json::value& value);

// The members of a JSON object text, keys unescaped, each with the exact
// source text of its value. The text must already be known valid JSON.
std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view object_text);
// The members of an object text by key, so that each member's source text
// is found at once rather than searched for among all of them. The last of
// repeated keys wins, as it does in the parsed object. An empty text has no
// members.
class MemberIndex {
 public:
  explicit MemberIndex(std::string_view object_text);
  MemberIndex(const MemberIndex&) = delete;
  MemberIndex& operator=(const MemberIndex&) = delete;
  // The source text of `key`'s value; empty when there is none.
  std::string_view Find(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
  std::unordered_map<std::string_view, std::string_view> by_key_;
};

// The exact source texts of the elements of a valid JSON array text.
std::vector<std::string_view> ArrayItems(std::string_view array_text);

// Times are RFC 3339 texts in UTC with the fraction of a second trimmed of
// trailing zeros, as Go writes a time.Time. The zero time_point stands for
// Go's zero time, "0001-01-01T00:00:00Z", both ways.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);

// Go's idea of an empty value: null, false, 0, "", [] or {}.
bool IsEmptyValue(const boost::json::value& value);

}  // namespace json_detail
}  // namespace varnel
