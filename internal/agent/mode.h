// A session's permission mode and its automatic compaction setting.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::agent {

// The permission mode of a session. Each adapter maps it to its agent's own
// settings.
using Mode = std::string;

inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeFull = "full";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeAcceptEdits = "accept_edits";

// True for exactly the five modes above; the empty text is not a mode.
bool Valid(std::string_view mode);

// The session's automatic compaction.
struct AutoCompact {
  std::string mode;  // "" (the agent's default), "off", "agent" or "at"
  int tokens = 0;    // context size at which to compact; only with "at"

  Status Check() const;
  // True when the agent's own automatic compaction stays in charge.
  bool Own() const;
  friend bool operator==(const AutoCompact&, const AutoCompact&) = default;
};
VARNEL_RECORD(AutoCompact, FIELD_OMIT(mode), FIELD_OMIT(tokens));

}  // namespace varnel::agent
