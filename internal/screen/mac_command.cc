#include "internal/screen/mac_command.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace varnel::screen {
namespace {

// Apple's kVK_ constants for the US (ANSI) layout.
const std::map<std::string, int, std::less<>>& keyTable() {
  static const std::map<std::string, int, std::less<>> table{
      {"KeyA", 0},          {"KeyS", 1},       {"KeyD", 2},         {"KeyF", 3},        {"KeyH", 4},
      {"KeyG", 5},          {"KeyZ", 6},       {"KeyX", 7},         {"KeyC", 8},        {"KeyV", 9},
      {"KeyB", 11},         {"KeyQ", 12},      {"KeyW", 13},        {"KeyE", 14},       {"KeyR", 15},
      {"KeyY", 16},         {"KeyT", 17},      {"Digit1", 18},      {"Digit2", 19},     {"Digit3", 20},
      {"Digit4", 21},       {"Digit6", 22},    {"Digit5", 23},      {"Equal", 24},      {"Digit9", 25},
      {"Digit7", 26},       {"Minus", 27},     {"Digit8", 28},      {"Digit0", 29},     {"BracketRight", 30},
      {"KeyO", 31},         {"KeyU", 32},      {"BracketLeft", 33}, {"KeyI", 34},       {"KeyP", 35},
      {"Enter", 36},        {"KeyL", 37},      {"KeyJ", 38},        {"Quote", 39},      {"KeyK", 40},
      {"Semicolon", 41},    {"Backslash", 42}, {"Comma", 43},       {"Slash", 44},      {"KeyN", 45},
      {"KeyM", 46},         {"Period", 47},    {"Tab", 48},         {"Space", 49},      {"Backquote", 50},
      {"Backspace", 51},    {"Escape", 53},    {"MetaRight", 54},   {"MetaLeft", 55},   {"ShiftLeft", 56},
      {"CapsLock", 57},     {"AltLeft", 58},   {"ControlLeft", 59}, {"ShiftRight", 60}, {"AltRight", 61},
      {"ControlRight", 62}, {"F5", 96},        {"F6", 97},          {"F7", 98},         {"F3", 99},
      {"F8", 100},          {"F9", 101},       {"F11", 103},        {"F10", 109},       {"F12", 111},
      {"Home", 115},        {"PageUp", 116},   {"Delete", 117},     {"F4", 118},        {"End", 119},
      {"F2", 120},          {"PageDown", 121}, {"F1", 122},         {"ArrowLeft", 123}, {"ArrowRight", 124},
      {"ArrowDown", 125},   {"ArrowUp", 126},
  };
  return table;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// One code point, whole.
bool oneCharacter(std::string_view s) {
  if (s.empty()) return false;
  Rune r = DecodeRune(s);
  return !IsBadByte(r) && r.width == s.size();
}

}  // namespace

std::optional<int> MacKeyCode(std::string_view code) {
  const auto& t = keyTable();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string MacCommand(const Input& in) {
  if (in.type == "pointer") {
    if (in.phase == "down" || in.phase == "up")
      return fmt::format("{} {} {:.5f} {:.5f}", in.phase, std::clamp(in.button, 0, 2), clamp01(in.x),
                         clamp01(in.y));
    return fmt::format("move {:.5f} {:.5f}", clamp01(in.x), clamp01(in.y));
  }
  if (in.type == "wheel") return fmt::format("wheel {:.0f} {:.0f}", in.dx, in.dy);
  if (in.type == "press") {
    if (oneCharacter(in.key) && !in.ctrl && !in.alt && !in.meta)
      return in.down ? "text " + HexBytes(in.key) : "";
    std::optional<int> vk = MacKeyCode(in.code);
    if (!vk) return "";
    int flags = (in.shift ? 1 : 0) + (in.ctrl ? 2 : 0) + (in.alt ? 4 : 0) + (in.meta ? 8 : 0);
    return fmt::format("keycode {} {} {}", *vk, in.down ? 1 : 0, flags);
  }
  if (in.type == "text" && !in.text.empty()) return "text " + HexBytes(in.text);
  return "";
}

}  // namespace varnel::screen
