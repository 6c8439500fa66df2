// The one form the desktop app's release versions take, MAJOR.MINOR.PATCH
// with an optional "+build" part, and the three questions the updater, the
// installer and the about text ask of version strings.
#pragma once

#include <string>
#include <string_view>

namespace varnel::desktop::release {

// The whole string is a release version: three numbers without leading
// zeros (at most 9 digits each) joined by dots, optionally "+" and a build
// part of 1 to 64 letters, digits, dots and hyphens.
bool Valid(std::string_view version);

// The text before the first "+", or the whole string; the form is not
// checked.
std::string Core(std::string_view version);

// -1, 0 or 1. An invalid version orders before every valid one and equal to
// another invalid one; the build part never takes part.
int Compare(std::string_view a, std::string_view b);

// Both are valid and a is later than b.
bool Newer(std::string_view a, std::string_view b);

}  // namespace varnel::desktop::release
