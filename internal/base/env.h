// Environment lists ("NAME=value" entries) as handed to child processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

using EnvList = std::vector<std::string>;

// This process's environment.
EnvList Environ();

// The text before the first "="; the whole entry when there is none.
std::string_view EnvName(std::string_view entry);

// The value of the last entry named `name` (names compare exactly), as exec
// would see it.
std::optional<std::string> EnvLookup(const EnvList& env, std::string_view name);

// `base` without any entry of a name that `extra` sets, then `extra` sorted
// by name (stable among equal names).
EnvList EnvWith(EnvList base, EnvList extra);

// `base` without any entry of the given names.
EnvList EnvWithout(EnvList base, const std::vector<std::string>& names);

}  // namespace varnel
