// The hub-link records of terminals and project actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/actions.h"
#include "internal/link/request.h"

namespace varnel::terminal {

// The data of a "terminal_output" frame; the frame's thread_id is the
// terminal key.
struct TerminalOutput {
  // The offset of data's first byte; in a frame without data, the end.
  std::int64_t offset = 0;
  Bytes data;
  bool exited = false;  // the terminal's last frame
  // Only in frames that report a change of the hidden-input state.
  std::optional<bool> hidden;
};
VARNEL_RECORD(TerminalOutput, FIELD(offset), FIELD_OMIT(data), FIELD_OMIT(exited), FIELD_OMIT(hidden));

// The answers of "terminal" and "shell", and of "terminal_busy" and
// "shell_busy" ({} when idle).
using link::TerminalBusy;
using link::TerminalOpened;

// The answer of "actions".
struct ActionList {
  std::vector<link::Action> actions;  // always sent, [] when none
  std::vector<std::string> problems;
};
VARNEL_RECORD(ActionList, FIELD(actions), FIELD_OMIT(problems));

// The answer of "run_action".
struct ActionRun {
  link::Action action;
};
VARNEL_RECORD(ActionRun, FIELD(action));

}  // namespace varnel::terminal
