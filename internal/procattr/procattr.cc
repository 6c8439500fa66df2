/*
 * Builds child-process commands from a program, its arguments and a context, and hands context and
 * options on when a command is started or run.
 */
#include "internal/procattr/procattr.h"

#include <utility>

namespace varnel::procattr {

Result<std::unique_ptr<Process>> Cmd::Start() const { return Process::Start(ctx, opts); }

Result<RunOutput> Cmd::Run(std::string_view input) const { return varnel::Run(ctx, opts, input); }

Cmd Command(std::string program, std::vector<std::string> args) {
  return CommandContext(Context::Background(), std::move(program), std::move(args));
}

Cmd CommandContext(const Context& ctx, std::string program, std::vector<std::string> args) {
  Cmd cmd{.ctx = ctx};
  // One slot more than args, since the program itself is argv[0].
  cmd.opts.argv.reserve(args.size() + 1);
  cmd.opts.argv.push_back(std::move(program));
  for (std::string& a : args) cmd.opts.argv.push_back(std::move(a));
  cmd.opts.group = ProcessGroup::kInherit;
  return cmd;
}

}  // namespace varnel::procattr
