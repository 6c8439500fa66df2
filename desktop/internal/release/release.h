// The one form the desktop app's release versions take, MAJOR.MINOR.PATCH
// with an optional "+build" part, and the three questions the updater, the
// installer and the about text ask of version strings.
//
// The rule is plain C++ of its own, with nothing of the tree's libraries:
// the build's configure step compiles this file alone and checks the
// version it is given by the same rule (cmake/version_check.cmake).
#pragma once

#include <string>
#include <string_view>

namespace varnel::desktop::release {

// The version a development build carries instead of a release version.
inline constexpr std::string_view kDevelopment = "dev";

// The whole string is a release version: three numbers without leading
// zeros (at most 9 digits each) joined by dots, optionally "+" and a build
// part of 1 to 64 letters, digits, dots and hyphens.
bool Valid(std::string_view version);

// Which of those rules `version` breaks, in words ("a number has a leading
// zero"); empty when it is a release version.
std::string_view Broken(std::string_view version);

// The text before the first "+", or the whole string; the form is not
// checked.
std::string Core(std::string_view version);

// -1, 0 or 1. An invalid version orders before every valid one and equal to
// another invalid one; the build part never takes part.
int Compare(std::string_view a, std::string_view b);

// Both are valid and a is later than b.
bool Newer(std::string_view a, std::string_view b);

}  // namespace varnel::desktop::release
