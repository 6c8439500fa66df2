// The JSON parser and writer of internal/base: they take what Go takes,
// write a text that reads back the same, and split an object or a list into
// the exact source texts of its members.
#include <string>

#include "internal/base/json.h"
#include "testing/fuzz/properties.h"

namespace varnel::fuzz {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::optional<Finding> CheckJson(std::string_view input) {
  const GoReading go = ReadAsGo(input);
  Result<boost::json::value> parsed = ParseJson(input);
  if (!go.too_deep && parsed.has_value() != go.valid) {
    if (parsed) return Broke("takes what Go takes", "taken, though Go refuses it");
    return Broke("takes what Go takes", "refused: " + parsed.error().message());
  }
  if (!parsed) return std::nullopt;

  const std::string text = WriteJson(*parsed);
  Result<boost::json::value> again = ParseJson(text);
  if (!again) return Broke("reads its own writing", Quote(text) + ": " + again.error().message());
  if (const std::string text2 = WriteJson(*again); text2 != text) {
    return Broke("decode is stable", Quote(text) + " writes again as " + Quote(text2));
  }
  Result<std::string> indented = IndentJson(input);
  if (!indented) return Broke("indents what it parses", indented.error().message());
  Result<boost::json::value> indented_value = ParseJson(*indented);
  if (!indented_value || WriteJson(*indented_value) != text) {
    return Broke("indenting keeps the value", Quote(*indented));
  }

  // The member splitters see only the outermost value, which is known valid
  // here; the reference reading says where each member's text lies.
  if (go.too_deep) return std::nullopt;
  const std::string_view outer = TrimSpace(input);
  if (go.outer == '{') {
    const auto members = json_detail::ObjectMembers(outer);
    bool same_texts = members.size() == go.members.size();
    bool same_keys = same_texts;
    for (size_t i = 0; same_texts && i < members.size(); ++i) {
      same_texts = members[i].second == go.members[i].second;
      same_keys = same_keys && members[i].first == go.members[i].first;
    }
    if (!same_texts) {
      return Broke("raw members equal their key's text",
                   "the object splits into " + std::to_string(members.size()) +
                       " members, the source holds " + std::to_string(go.members.size()) + " or other texts");
    }
    if (!same_keys) {
      return Broke("raw members equal their key's text", "a member's key reads otherwise than Go reads it");
    }
  } else if (go.outer == '[') {
    const auto items = json_detail::ArrayItems(outer);
    bool same = items.size() == go.members.size();
    for (size_t i = 0; same && i < items.size(); ++i) same = items[i] == go.members[i].second;
    if (!same) return Broke("raw members equal their key's text", "the list splits into other items");
  }
  return std::nullopt;
}

}  // namespace varnel::fuzz
