// One small run of Claude Code: print mode on the model "haiku", without
// tools, settings, MCP servers or a kept session, in a fresh temporary
// folder, the input on standard input and the answer read as JSON.
#pragma once

#include <string>

#include "internal/base/env.h"
#include "internal/tools/next_prompts.h"

namespace varnel::tools {

struct SmallProgram {
  std::string binary = "claude";
  EnvList env;          // exactly the program's environment
  std::string machine;  // the machine's name, for people
};

// Runs the small model once; the errors are sentences for people.
Result<SmallResult> RunSmall(const Context& ctx, const SmallProgram& program, const SmallAsk& ask);

}  // namespace varnel::tools
