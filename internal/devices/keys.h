// Typed text as key presses of a US keyboard, on the keyboard page of the
// USB HID usage tables: the simulator takes keys, not characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::devices {

// One key press.
struct hid {
  int usage = 0;
  bool shift = false;
  friend bool operator==(const hid&, const hid&) = default;
};

// One run of typed text whose characters all have a key (plain) or all
// have none.
struct typed {
  std::string text;
  bool plain = false;
  friend bool operator==(const typed&, const typed&) = default;
};

// The key of one character; usage 0 when it has none.
hid keyOf(char32_t c);

// The runs of `text`, read as UTF-8.
std::vector<typed> splitTyped(std::string_view text);

// One key per character; usage 0 without Shift for a character with no key.
std::vector<hid> hidKeys(std::string_view text);

}  // namespace varnel::devices
