// A viewer's input as one command line of the screen helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/screen/source.h"

namespace varnel::screen {

// The line for one input event, without its line end; empty when the event
// needs none.
std::string MacCommand(const Input& in);

// The macOS virtual key code of a browser key code (KeyboardEvent.code), for
// the keys of a US layout the helper replays.
std::optional<int> MacKeyCode(std::string_view code);

// Two lower-case hex digits a byte.
std::string HexBytes(std::string_view bytes);

}  // namespace varnel::screen
