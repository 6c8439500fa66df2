#include "desktop/updates.h"

#include <stdlib.h>

#include <re2/re2.h>

#include <cstdio>

#include "internal/base/file.h"

namespace varnel::desktop {

const Error kErrUpdateWaiting =
    Error::Sentinel("update: waiting for the sessions on this computer to finish");
const Error kErrUpdateBusy = Error::Sentinel("update: sessions are working on this computer");
const Error kErrNoUpdate = Error::Sentinel("update: no update is ready to install");

std::string TakeMarker() {
  const char* v = getenv("VARNEL_UPDATE_MARKER");
  std::string marker = v ? v : "";
  unsetenv("VARNEL_UPDATE_MARKER");
  return marker;
}

bool IsReleaseVersion(std::string_view version) {
  static const RE2 re(
      R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(\+[0-9A-Za-z.-]{1,64})?$)");
  return RE2::FullMatch(version, re);
}

std::string AboutText(std::string_view version) {
  std::string about = "Development build";
  if (IsReleaseVersion(version)) {
    size_t plus = version.find('+');
    about = "Version " + std::string(version.substr(0, plus));
    if (plus != std::string_view::npos) about += " (" + std::string(version.substr(plus + 1)) + ")";
  }
  return about + "\n" + std::string(kTagline);
}

int FinishUpdate(const std::string& handoff_file) {
  auto handoff = ReadFile(handoff_file, 1 << 20);
  if (!handoff) {
    std::fprintf(stderr, "Varnel could not start: %s\n", handoff.error().message().c_str());
    return 1;
  }
  // Swapping the app bundle belongs to the updater, which this build does
  // not have yet: say so rather than pretend the update finished.
  std::fprintf(stderr, "Varnel could not start: update: this build cannot finish an update\n");
  return 1;
}

}  // namespace varnel::desktop
