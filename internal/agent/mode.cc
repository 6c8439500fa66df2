/*
 * Checks session settings by exact text, without trimming or case folding, and decides which
 * compaction sizes go with which mode.
 */
#include "internal/agent/mode.h"

namespace varnel::agent {

bool Valid(std::string_view mode) {
  return mode == kModeAsk || mode == kModeAuto || mode == kModeFull || mode == kModePlan ||
         mode == kModeAcceptEdits;
}

Status AutoCompact::Check() const {
  if (mode == "at") {
    // Zero passes as no size given; 100,000 and 1,000,000 are themselves allowed.
    if (tokens != 0 && (tokens < 100'000 || tokens > 1'000'000)) {
      return Failf("auto-compact at a size takes 100k to 1M tokens");
    }
    return OkStatus();
  }
  if (mode.empty() || mode == "off" || mode == "agent") {
    if (tokens != 0) return Failf("a size is only taken with auto-compact at a size");
    return OkStatus();
  }
  return Failf("auto-compact is agent, off or at");
}

bool AutoCompact::Own() const { return mode.empty() || mode == "agent"; }

}  // namespace varnel::agent
