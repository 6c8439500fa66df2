// Checks on how an agent is launched, and the environment-list helpers that
// adapters and the runner share. In environment lists an entry's name is
// the text before its first "=" (the whole entry when it has none); names
// compare exactly, case included.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/error.h"

namespace varnel::agent {

// The most argument bytes (each argument plus its terminator) a command may
// take before the system would refuse to start it.
inline constexpr size_t kMaxCommandLine = 786'432;
inline constexpr size_t kMaxLaunchArgs = 32;
inline constexpr size_t kMaxLaunchArg = 500;

// Fails when the command (program plus `args`, which exclude the program)
// is too long to start, naming the argument that takes most of it.
Status CheckCommandLine(std::string_view os, std::string_view program, const std::vector<std::string>& args);

// Fails when an extra launch argument of a provider runtime is not allowed:
// too many, too long, control characters, a permission switch (the mode
// decides those) or a name the adapter sets itself.
Status CheckLaunchArgs(const std::vector<std::string>& extra, const std::vector<std::string>& reserved);

// The list with every entry of an extra's name removed and NAME=value
// appended for each extra in name order; unchanged without extras.
EnvList WithExtraEnv(EnvList env, const std::map<std::string, std::string>& extras);

// A copy of the list without the entries of those names.
EnvList withoutVars(EnvList env, const std::vector<std::string>& names);

// The value of the last entry of that name; "" when there is none.
std::string envValue(const EnvList& env, std::string_view name);

}  // namespace varnel::agent
