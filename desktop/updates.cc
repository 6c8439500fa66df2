#include "desktop/updates.h"

#include <stdlib.h>

#include <cstdio>

#include "internal/base/file.h"

namespace varnel::desktop {

std::string TakeMarker() {
  const char* v = getenv("VARNEL_UPDATE_MARKER");
  std::string marker = v ? v : "";
  unsetenv("VARNEL_UPDATE_MARKER");
  return marker;
}

std::string AboutText(std::string_view version) {
  if (version == "dev") return "Development build";
  size_t plus = version.find('+');
  std::string about = "Version " + std::string(version.substr(0, plus));
  if (plus != std::string_view::npos) about += " (" + std::string(version.substr(plus + 1)) + ")";
  return about;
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
