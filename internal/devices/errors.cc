/*
 * Rewords error texts for people: the package's prefix goes first, then, depending on the form,
 * the first letter is raised and a full stop added.
 */
#include "internal/devices/errors.h"

#include <unicode/uchar.h>

#include "internal/base/text.h"

namespace varnel::devices {
namespace {

constexpr std::string_view kNothing = "That did not work.";

std::string_view dropPrefix(std::string_view text) {
  // The prefix is 9 bytes long, so a text that is only the prefix becomes empty.
  if (text.size() > 8 && text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return text;
}

std::string withFirst(std::string_view text, UChar32 (*change)(UChar32)) {
  std::string out;
  Rune r = DecodeRune(text);
  if (r.width == 0) return out;
  // A first byte that is not valid UTF-8 leaves the whole text unchanged.
  if (IsBadByte(r)) return std::string(text);
  AppendRune(out, static_cast<char32_t>(change(static_cast<UChar32>(r.value))));
  out.append(text.substr(r.width));
  return out;
}

std::string upperFirst(std::string_view text) { return withFirst(text, u_toupper); }

}  // namespace

std::string lowerFirst(std::string_view text) { return withFirst(text, u_tolower); }

Error joinErrors(const std::vector<Error>& errs) {
  std::string out;
  for (const Error& e : errs) {
    if (!out.empty()) out.push_back('\n');
    out += e.message();
  }
  return Error(std::move(out));
}

std::string mcpWords(std::string_view text) { return std::string(dropPrefix(text)); }

std::string deviceWords(std::string_view text) {
  text = dropPrefix(text);
  if (text.empty()) return std::string(kNothing);
  return upperFirst(text);
}

std::string plain(std::string_view text) {
  // Checked here because deviceWords would return kNothing, which already ends in a full stop, and
  // a second would follow.
  if (dropPrefix(text).empty()) return std::string(kNothing);
  return deviceWords(text) + ".";
}

}  // namespace varnel::devices
