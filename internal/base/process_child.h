// Internal to process.cc: how a child is made, the descriptors it is given
// and its start.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"

namespace varnel::detail {

// Moves a close-on-exec descriptor above the standard ones, so the child's
// dup2 onto 0, 1 and 2 never clobbers another source.
bool AboveStd(UniqueFd& fd);

// A pipe for the child: both ends close-on-exec and above the standard
// descriptors. False (errno set) when it cannot be made.
bool MakeChildPipe(PipeFds& p);

// A new pseudo-terminal pair of the given size: the controlling side and
// the child's side, both close-on-exec and above the standard descriptors.
// False (errno set) when it cannot be made.
bool MakePty(const ProcessOptions::PtySize& size, UniqueFd& master, UniqueFd& slave);

// A name without a slash is looked up in PATH. Relative PATH entries
// (including empty ones, which mean ".") are skipped: a program picked up
// from whatever folder we happen to run in is not the one asked for.
Result<std::string> LookPath(const std::string& name, const std::optional<EnvList>& env);

// What the child is given; everything is made before it starts, as after a
// fork only async-signal-safe calls are allowed.
struct ChildSpec {
  const std::string& name;  // as asked for, for the errors
  const std::string& path;  // found
  char* const* argv;
  char* const* envp;
  const std::string& dir;  // empty: the core's own
  int in, out, err;        // its standard descriptors
  ProcessGroup group;
  bool pty;  // `in` is a terminal the child is made to lead
};

// Starts the child; its pid, or why it did not start. The child has its
// group or session, the default action for the signals the core may ignore,
// an empty signal mask, its folder, its three descriptors and none of the
// core's others.
Result<pid_t> StartChild(const ChildSpec& c);

}  // namespace varnel::detail
