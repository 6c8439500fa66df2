// The update wiring the start-up needs before the updater itself exists:
// the update-helper mode, the marker an update leaves for the new app, and
// the about text of a version.
#pragma once

#include <string>
#include <string_view>

namespace varnel::desktop {

// Returns VARNEL_UPDATE_MARKER (the file the update helper waits on) and
// removes it from the process environment, so children never see it.
std::string TakeMarker();

// The app's line, under the version in the about text.
inline constexpr std::string_view kTagline = "Varnel: your team's work, and your agents on this computer";

// MAJOR.MINOR.PATCH (numbers without leading zeros, at most 9 digits) with
// an optional "+" and a build part of 1 to 64 letters, digits, dots and
// dashes.
bool IsReleaseVersion(std::string_view version);

// "Version MAJOR.MINOR.PATCH", with the build part in parentheses when the
// version has one, for a release version, else "Development build"; then a
// line break and the app's line.
std::string AboutText(std::string_view version);

// The update-helper mode: finishes the swap of the app bundle described by
// the handoff file and starts the new app. The exit status: 0 when the
// update was finished, 1 when it failed.
int FinishUpdate(const std::string& handoff_file);

}  // namespace varnel::desktop
