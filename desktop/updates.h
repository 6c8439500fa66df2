// The update wiring the start-up needs before the updater itself exists:
// the update-helper mode, the marker an update leaves for the new app, and
// the about text of a version.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop {

// The updater's errors that callers tell apart.
extern const Error kErrUpdateWaiting;  // "update: waiting for the sessions on this computer to finish"
extern const Error kErrUpdateBusy;     // "update: sessions are working on this computer"
extern const Error kErrNoUpdate;       // "update: no update is ready to install"

// One release as the hub offers it.
struct Release {
  std::string version;
  std::string platform;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string notes;
  std::string published_at;
};
VARNEL_RECORD(Release, FIELD(version), FIELD(platform), FIELD(url), FIELD(sha256), FIELD(size), FIELD(notes),
              FIELD(published_at));

// Where the self-update stands.
struct UpdateInfo {
  std::string current;
  std::string state =
      "idle";  // idle, checking, up_to_date, available, downloading, ready, installing, failed
  std::optional<Release> latest;
  std::string message;
  bool can_install = false;
  bool busy = false;
  std::optional<std::chrono::system_clock::time_point> checked_at;
  bool when_free = false;
};
VARNEL_RECORD(UpdateInfo, FIELD(current), FIELD(state), FIELD(latest), FIELD_OMIT(message),
              FIELD(can_install), FIELD(busy), FIELD(checked_at), FIELD(when_free));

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
