#include "internal/screen/mac_command.h"

#include <gtest/gtest.h>

namespace varnel::screen {
namespace {

TEST(MacCommand, EachInputBecomesItsHelperLine) {
  struct Case {
    const char* name;
    Input in;
    std::string want;
  };
  const Case cases[] = {
      {"a character types", {.type = "press", .key = "a", .code = "KeyA", .down = true}, "text 61"},
      {"its release types nothing", {.type = "press", .key = "a", .code = "KeyA"}, ""},
      {"shifted A", {.type = "press", .key = "A", .code = "KeyA", .down = true, .shift = true}, "text 41"},
      {"command-C down",
       {.type = "press", .key = "c", .code = "KeyC", .down = true, .meta = true},
       "keycode 8 1 8"},
      {"command-C up", {.type = "press", .key = "c", .code = "KeyC", .meta = true}, "keycode 8 0 8"},
      {"Enter", {.type = "press", .key = "Enter", .code = "Enter", .down = true}, "keycode 36 1 0"},
      {"all modifiers",
       {.type = "press",
        .key = "Tab",
        .code = "Tab",
        .down = true,
        .shift = true,
        .ctrl = true,
        .alt = true,
        .meta = true},
       "keycode 48 1 15"},
      {"a key not in the table", {.type = "press", .key = "F13", .code = "F13", .down = true}, ""},
      {"a button clamped",
       {.type = "pointer", .phase = "down", .x = 1.7, .y = -0.2, .button = 5},
       "down 2 1.00000 0.00000"},
      {"an empty phase moves", {.type = "pointer", .x = 1.7, .y = -0.2, .button = 5}, "move 1.00000 0.00000"},
      {"a half", {.type = "pointer", .phase = "up", .x = 0.5, .y = 0.25}, "up 0 0.50000 0.25000"},
      {"wheel rounds", {.type = "wheel", .dx = 0.4, .dy = -12.6}, "wheel 0 -13"},
      {"text in UTF-8", {.type = "text", .text = "é"}, "text c3a9"},
      {"empty text", {.type = "text"}, ""},
      {"other types", {.type = "ack"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MacCommand(c.in), c.want) << c.name;
}

TEST(MacCommand, KeyTableRows) {
  const std::pair<const char*, int> rows[] = {
      {"KeyA", 0},        {"KeyB", 11},      {"Enter", 36},    {"Tab", 48},       {"Space", 49},
      {"Backquote", 50},  {"Backspace", 51}, {"Escape", 53},   {"MetaRight", 54}, {"MetaLeft", 55},
      {"AltLeft", 58},    {"Delete", 117},   {"Home", 115},    {"F1", 122},       {"F12", 111},
      {"ArrowLeft", 123}, {"ArrowUp", 126},  {"CapsLock", 57}, {"Digit0", 29},
  };
  for (auto [code, vk] : rows) EXPECT_EQ(MacKeyCode(code), vk) << code;
  EXPECT_FALSE(MacKeyCode("Numpad1"));
  EXPECT_FALSE(MacKeyCode("F13"));
}

}  // namespace
}  // namespace varnel::screen
