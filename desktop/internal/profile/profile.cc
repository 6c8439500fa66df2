/*
 * Works out which copy of the app is running from environment variables, a configuration folder
 * and the Info.plist beside the program. From takes the kind of folder that UserConfigDir returns,
 * and CheckBundle and Dev judge its Profile together with a bundle identifier. Of the facts about
 * the running program only its path is kept, by ProgramPath; the identifier is read from disk at
 * each BundleID call.
 */
#include "desktop/internal/profile/profile.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "internal/base/format.h"

namespace varnel::desktop::profile {
namespace {

constexpr std::string_view kProfileVar = "VARNEL_DESKTOP_PROFILE";
constexpr std::string_view kDirVar = "VARNEL_DESKTOP_DIR";
constexpr std::string_view kServiceVar = "VARNEL_DESKTOP_KEYRING_SERVICE";

// Compiled once, on first use; both are fixed patterns.
const RE2& namePattern() {
  // The name goes unescaped into a folder path, an app identifier and a service name, so "/" and
  // "." must stay out. The first character plus up to 31 more allow 32 in all.
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,31}$");
  return re;
}
const RE2& bundlePattern() {
  static const RE2 re(R"(<key>CFBundleIdentifier</key>\s*<string>([^<]*)</string>)");
  return re;
}

std::string programPathNow() {
  std::string path;
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer the call only writes the size it needs into `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) path = buf.c_str();
#elif defined(__linux__)
  // The path given to exec, unlike /proc/self/exe, keeps symbolic links.
  if (const char* p = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) path = p;
#endif
  // A relative path is joined to the working folder as it is now, so the result is right only if
  // the folder has not changed since the start.
  if (path.empty() || path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return std::string(cwd) + "/" + path;
}

}  // namespace

std::string ProcessGetenv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* v = getenv(std::string(name).c_str());
  return v ? v : "";
}

Result<Profile> From(const Getenv& getenv, const std::string& config_dir) {
  Profile p{
      .name = "",
      .app_id = std::string(kReleasedAppID),
      .dir = config_dir + "/Varnel",
      .service = "Varnel",
      .title = "Varnel",
  };
  // Set but empty counts as not set, and the released defaults stay.
  if (std::string name = getenv(kProfileVar); !name.empty()) {
    if (!RE2::FullMatch(name, namePattern())) {
      return Failf("{} must be lower-case letters, digits and dashes, not {}", kProfileVar, Quote(name));
    }
    p.name = name;
    p.app_id = std::string(kReleasedAppID) + "." + name;
    p.dir = config_dir + "/Varnel-" + name;
    p.service = "Varnel-" + name;
    p.title = "Varnel (" + name + ")";
  }
  // The overrides come last so that they win over what the name gave. With the name "beta" and a
  // folder of its own, the service is still "Varnel-beta".
  if (std::string dir = getenv(kDirVar); !dir.empty()) p.dir = dir;
  if (std::string service = getenv(kServiceVar); !service.empty()) p.service = service;
  return p;
}

Status CheckBundle(const Profile& p, std::string_view bundle_id) {
  // An empty identifier, meaning no bundle could be read, passes for a named profile too.
  if (p.name.empty() || bundle_id != kReleasedAppID) return OkStatus();
  return Failf(
      "profile {} must not run as {}: make desktop, then desktop/build/darwin/dev.sh {}, and run "
      "bin/Varnel-{}.app",
      Quote(p.name), kReleasedAppID, p.name, p.name);
}

// Looks at the variables and not at p.dir or p.service, so an override equal to the default still
// counts.
bool Dev(const Profile& p, const Getenv& getenv, std::string_view bundle_id) {
  return !p.name.empty() || !getenv(kDirVar).empty() || !getenv(kServiceVar).empty() ||
         (!bundle_id.empty() && bundle_id != kReleasedAppID);
}

bool Dev(const Profile& p) { return Dev(p, ProcessGetenv, BundleID()); }

std::string BundleIDIn(std::string_view plist) {
  std::string id;
  if (!RE2::PartialMatch(plist, bundlePattern(), &id)) return "";
  return id;
}

std::string BundleIDFor(const std::string& program_path) {
  size_t slash = program_path.rfind('/');
  if (program_path.empty() || slash == std::string::npos) return "";
  // For a program in Contents/MacOS this names Contents/Info.plist.
  std::ifstream in(program_path.substr(0, slash) + "/../Info.plist", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return "";
  return BundleIDIn(text.str());
}

const std::string& ProgramPath() {
  static const std::string path = programPathNow();
  return path;
}

std::string BundleID() { return BundleIDFor(ProgramPath()); }

Result<std::string> UserConfigDir(const Getenv& getenv) {
  std::string home = getenv("HOME");
#if defined(__APPLE__)
  if (home.empty()) return Failf("$HOME is not defined");
  return home + "/Library/Application Support";
#else
  std::string dir = getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    // HOME is needed only when XDG_CONFIG_HOME gives nothing.
    if (home.empty()) return Failf("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return home + "/.config";
  }
  // A relative folder is refused, since its meaning would change with the working folder.
  if (dir.front() != '/') return Failf("path in $XDG_CONFIG_HOME is relative");
  return dir;
#endif
}

}  // namespace varnel::desktop::profile
