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

// "Development build", or "Version MAJOR.MINOR.PATCH" with the build part
// in parentheses when the version has one.
std::string AboutText(std::string_view version);

// The update-helper mode: finishes the swap of the app bundle described by
// the handoff file and starts the new app. The exit status: 0 when the
// update was finished, 1 when it failed.
int FinishUpdate(const std::string& handoff_file);

}  // namespace varnel::desktop
