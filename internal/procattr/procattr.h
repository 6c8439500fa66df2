// Child-process commands with the operating system's extra process
// attributes. macOS needs none, so a command here is a plain one: it stays
// in the caller's process group, with the caller's environment and folder
// until the caller sets them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace varnel::procattr {

struct Cmd {
  // Ending it ends the child (SIGKILL, or SIGTERM first when the options
  // give a cancel grace).
  Context ctx = Context::Background();
  ProcessOptions opts;

  Result<std::unique_ptr<Process>> Start() const;
  // Runs to the end; see varnel::Run.
  Result<RunOutput> Run(std::string_view input = {}) const;
};

Cmd Command(std::string program, std::vector<std::string> args);
Cmd CommandContext(const Context& ctx, std::string program, std::vector<std::string> args);

}  // namespace varnel::procattr
