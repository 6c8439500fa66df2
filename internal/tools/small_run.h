// One small run of Claude Code: print mode on the model "haiku", without
// tools, settings, MCP servers or a kept session, in a fresh temporary
// folder, the input on standard input and the answer read as JSON.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/tools/next_prompts.h"

namespace varnel::tools {

struct SmallProgram {
  std::string binary = "claude";
  EnvList env;          // exactly the program's environment; empty: this process's
  std::string machine;  // the machine's name, for people
  // Hides the program's secret values in every text the run gives back or
  // logs; unset: nothing to hide.
  std::function<std::string(std::string)> mask;
  Logger* log = nullptr;         // where a run that failed is told of; unset: nowhere
  const Clock* clock = nullptr;  // times the end of a run stopped by its context
};

// Runs the small model once; the errors are sentences for people.
Result<SmallResult> RunSmall(const Context& ctx, const SmallProgram& program, const SmallAsk& ask);

// The text on one line: runs of white space become single spaces.
std::string OneLine(std::string_view text);
// The same, cut to at most n characters (code points) followed by "…".
std::string ClipLine(std::string_view text, size_t n);

}  // namespace varnel::tools
