/*
 * Turns UTF-8 text into US keyboard presses, or splits it into runs that can and cannot be typed
 * that way. Both walks decode one character at a time and ask keyOf, which computes letters and
 * digits and looks the rest up in a table built on first use.
 */
#include "internal/devices/keys.h"

#include <array>
#include <map>

#include "internal/base/text.h"

namespace varnel::devices {
namespace {

// The characters that are neither letters nor digits, built once.
const std::map<char32_t, hid>& keyTable() {
  static const std::map<char32_t, hid> table = [] {
    std::map<char32_t, hid> t;
    constexpr std::array<std::array<char, 2>, 11> pairs{{{'-', '_'},
                                                         {'=', '+'},
                                                         {'[', '{'},
                                                         {']', '}'},
                                                         {'\\', '|'},
                                                         {';', ':'},
                                                         {'\'', '"'},
                                                         {'`', '~'},
                                                         {',', '<'},
                                                         {'.', '>'},
                                                         {'/', '?'}}};
    // Matched to pairs by index, so both lists must change together; 50 is left out on purpose of
    // the sequence, as 49 is followed by 51.
    constexpr std::array<int, 11> usages{45, 46, 47, 48, 49, 51, 52, 53, 54, 55, 56};
    for (size_t i = 0; i < pairs.size(); ++i) {
      t[static_cast<unsigned char>(pairs[i][0])] = {usages[i], false};
      t[static_cast<unsigned char>(pairs[i][1])] = {usages[i], true};
    }
    constexpr std::string_view shifted_digits = "!@#$%^&*()";
    for (size_t i = 0; i < shifted_digits.size(); ++i) {
      // Follows the digit row, so '!' shares usage 30 with '1' and ')' shares 39 with '0'.
      t[static_cast<unsigned char>(shifted_digits[i])] = {30 + static_cast<int>(i), true};
    }
    t[' '] = {44, false};
    t['\n'] = {40, false};
    t['\t'] = {43, false};
    t['\b'] = {42, false};
    return t;
  }();
  return table;
}

}  // namespace

hid keyOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return {4 + static_cast<int>(c - 'a'), false};
  if (c >= 'A' && c <= 'Z') return {4 + static_cast<int>(c - 'A'), true};
  if (c >= '1' && c <= '9') return {30 + static_cast<int>(c - '1'), false};
  if (c == '0') return {39, false};
  const auto& t = keyTable();
  auto it = t.find(c);
  // An unknown character gives the default hid, whose usage of 0 is what callers test for.
  return it == t.end() ? hid{} : it->second;
}

std::vector<typed> splitTyped(std::string_view text) {
  std::vector<typed> runs;
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    const bool plain = keyOf(IsBadByte(r) ? kRuneError : r.value).usage != 0;
    // A new run starts only when the kind changes: "abéc" gives "ab", "é" and "c". The original
    // bytes are copied, so the runs joined together are the input again.
    if (runs.empty() || runs.back().plain != plain) runs.push_back({.text = {}, .plain = plain});
    runs.back().text.append(text.substr(0, r.width));
    text.remove_prefix(r.width);
  }
  return runs;
}

std::vector<hid> hidKeys(std::string_view text) {
  std::vector<hid> keys;
  while (!text.empty()) {
    Rune r = DecodeRune(text);
    keys.push_back(keyOf(IsBadByte(r) ? kRuneError : r.value));
    text.remove_prefix(r.width);
  }
  return keys;
}

}  // namespace varnel::devices
