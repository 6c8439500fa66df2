// The person's login-shell environment. An app started from the desktop gets
// a bare environment, without the PATH and variables of the person's shell
// start-up files, so the agents, git and node would not be found. Once at
// start-up, before any child process starts, the core reads the environment
// its login shell ends up with, fills in what it lacks, repairs PATH and adds
// the usual install folders; every later child inherits the result.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace varnel::desktop::shellenv {

// What the login shell prints before its variables; only what follows counts.
inline constexpr std::string_view kMarker{"__VARNEL_ENV__\0", 15};
// Set for the login shell, so that start-up files can tell this read apart.
inline constexpr const char* kReadingEnv = "VARNEL_READING_ENV";
// The whole read costs at most this much of the start-up.
inline constexpr Duration kReadLimit = seconds(5);

// Variable name to value.
using Table = std::map<std::string, std::string>;

struct ReadOptions {
  // The shell to run; "" means $SHELL, else /bin/sh.
  std::string shell;
  Duration limit = kReadLimit;
  // The clock that times the limit.
  const Clock* clock = &RealClock();
};

// Runs the login shell (login and interactive, input from the null device)
// and reads the environment it ends up with; within `limit`, after which the
// shell is killed and whatever it printed counts. nullopt when nothing could
// be read.
std::optional<Table> Read(const Context& ctx, const ReadOptions& opts = {});

// The variables after the marker, as NUL-ended NAME=value entries; the names
// that belong to the shell's own session are left out. nullopt without a
// marker; an empty table is a read that found nothing.
std::optional<Table> Parse(std::string_view output);

// Sets each variable this process does not have at all (one set to "" keeps
// its value), and puts the login shell's PATH entries in front of ours.
// Changes this process's environment: call before other threads start.
void Apply(const std::optional<Table>& table);

// Appends the usual install folders that exist to PATH. Without a home
// folder only the ones outside it are considered.
void AddKnownPlaces(const std::string& home);

// One PATH from two: the entries of `first` then of `second`, each at its
// first appearance, without empty entries.
std::string mergePath(std::string_view first, std::string_view second);

}  // namespace varnel::desktop::shellenv
