// Which copy of the desktop app this is: the released app or a named
// development profile. A profile decides the folder of the core's files, the
// app identifier the shell registers under, the keychain service of its
// secrets and the title shown to the person, so that several copies can live
// side by side on one computer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnel::desktop::profile {

// The released app's bundle identifier, also the released profile's AppID.
inline constexpr std::string_view kReleasedAppID = "org.quillbarrow.varnel";

struct Profile {
  std::string name;     // empty for the released profile
  std::string app_id;   // "org.quillbarrow.varnel[.<name>]"
  std::string dir;      // the profile folder
  std::string service;  // keychain service of the profile's items
  std::string title;    // "Varnel" or "Varnel (<name>)"
  friend bool operator==(const Profile&, const Profile&) = default;
};

// An environment lookup; "" for a variable that is not set.
using Getenv = std::function<std::string(std::string_view)>;
// The process's own environment.
std::string ProcessGetenv(std::string_view name);

// Works out the profile from VARNEL_DESKTOP_PROFILE, VARNEL_DESKTOP_DIR and
// VARNEL_DESKTOP_KEYRING_SERVICE (read in that order) and the person's
// configuration folder. A profile name that does not fit the pattern is the
// only failure.
Result<Profile> From(const Getenv& getenv, const std::string& config_dir);

// Refuses a named profile inside the released app bundle, so that a
// development copy never takes over the released app's identity.
Status CheckBundle(const Profile& p, std::string_view bundle_id);

// The development-profile rule: a named profile, a set VARNEL_DESKTOP_DIR or
// VARNEL_DESKTOP_KEYRING_SERVICE, or an app bundle whose identifier can be
// read and is not the released one. Evaluated afresh at every call.
bool Dev(const Profile& p);
bool Dev(const Profile& p, const Getenv& getenv, std::string_view bundle_id);

// The identifier of the app bundle the program runs from, read afresh from
// <program folder>/../Info.plist; "" when there is none to read.
std::string BundleID();
// The same for a program at `program_path` (absolute).
std::string BundleIDFor(const std::string& program_path);
// The identifier inside an Info.plist text; "" when none.
std::string BundleIDIn(std::string_view plist);

// The running program's path as it was started (symbolic links kept), made
// absolute against the working folder at the first call; "" when unknown.
// The entry calls it first thing so that a later change of folder does not
// matter.
const std::string& ProgramPath();

// The person's configuration folder: ~/Library/Application Support on macOS,
// $XDG_CONFIG_HOME (when absolute) or ~/.config elsewhere.
Result<std::string> UserConfigDir(const Getenv& getenv);

}  // namespace varnel::desktop::profile
