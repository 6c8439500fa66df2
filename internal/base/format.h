// Text formatting shared by every part: Go's "%q" quoting of strings and
// Go's rendering of durations, so messages read the same everywhere.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace varnel {

// Double-quoted text with \" \\ \n \t \r and the other C escapes, \xNN for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for runes that are not
// printable; printable Unicode is kept as it is.
std::string Quote(std::string_view text);

// "1.5s", "500ms", "2m0s", "1h0m0s", "0s", "-1.5s", "1µs", "10ns".
std::string FormatDuration(Duration d);

}  // namespace varnel
