// What the files of the turns share: a text and a wait more than one of
// them uses, and two small helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/mode.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"

namespace varnel::runner {

inline constexpr std::string_view kNotReadOnly =
    "This session was not started read-only: Varnel will not make it so now. Send the message again.";

// The failed state of a company command, and the refusal of a company
// steer, once the device no longer works for the company.
inline constexpr std::string_view kNoLongerLent =
    "This device no longer works for the company, so Varnel starts nothing more here for the company's agents.";

inline constexpr Duration kRestartWait = seconds(10);
// How long an agent that refused a message is given to end.
inline constexpr Duration kResendWait = seconds(5);

inline std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

inline agent::AutoCompact normalised(const std::optional<agent::AutoCompact>& a) {
  if (!a || a->mode.empty() || a->mode == "agent") return {};
  return *a;
}

}  // namespace varnel::runner
