// The update wiring of the app: the updater's records and errors as the
// core and its routes see them, the about text, the marker an update leaves
// for the new app, and the finishing helper's mode. app_updates.h builds
// the updater itself.
#pragma once

#include <string>
#include <string_view>

#include "desktop/internal/update/update.h"

namespace varnel::desktop {

// The updater's errors that callers tell apart.
using update::kErrNoUpdate;       // "update: no update is ready to install"
using update::kErrUpdateBusy;     // "update: sessions are working on this computer"
using update::kErrUpdateWaiting;  // "update: waiting for the sessions on this computer to finish"

// One release as the hub offers it, and where the self-update stands.
using Release = update::Release;
using UpdateInfo = update::Info;

// Returns VARNEL_UPDATE_MARKER (the file the update helper waits on) and
// removes it from the process environment, so children never see it.
std::string TakeMarker();

// The app's line, under the version in the about text.
inline constexpr std::string_view kTagline = "Varnel: your team's work, and your agents on this computer";

// A valid release version (desktop/internal/release).
bool IsReleaseVersion(std::string_view version);

// "Version MAJOR.MINOR.PATCH", with the build part in parentheses when the
// version has one, for a release version, else "Development build"; then a
// line break and the app's line.
std::string AboutText(std::string_view version);

// The finishing helper's mode: reads and removes the handoff file, then
// finishes the swap of the app bundle it describes within 180 s, logging to
// the handoff's log file. The exit status: 0 when the new app started, 1
// when the handoff could not be read or the new app did not start (the old
// one is then back and started again).
int FinishUpdate(const std::string& handoff_file);

}  // namespace varnel::desktop
