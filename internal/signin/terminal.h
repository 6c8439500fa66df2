// Login commands that want a terminal: the command runs on a pseudo-terminal
// of its own (100 columns, 30 rows) that the person drives through the hub,
// which sees the terminal's text so far and types into it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/signin/flow.h"
#include "internal/terminal/pty.h"

namespace varnel::signin {

struct TerminalCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // exactly the command's environment
  std::string dir;
};

inline constexpr int kTerminalCols = 100;
inline constexpr int kTerminalRows = 30;

// The command on a new pseudo-terminal of 100 by 30; it leads a session of
// its own with the terminal as its controlling terminal. Kill ends it.
Result<std::shared_ptr<terminal::UnixPty>> StartTerminal(const TerminalCommand& cmd);

// Runs a login command on a sign-in terminal and relays it through the
// flow: a "terminal" interaction whose output is the newest 16 KiB of what
// the command printed, cleaned; the person's terminal text is typed as it
// is. Returns once the command ended well; a failed end gives a sentence
// with its last lines. The command and its group are gone when it returns.
Status RunTerminal(const Context& ctx, Flow& flow, const TerminalCommand& cmd, const Clock& clock);

}  // namespace varnel::signin
