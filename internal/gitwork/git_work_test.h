// The git work of a composed runner, for tests that call it straight.
#pragma once

#include "internal/gitwork/git_work.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

inline GitWork& gitOf(Runner& r) { return static_cast<GitWork&>(*r.module("git")); }

}  // namespace varnel::runner
