// Required git filters: a branch whose files go through a required filter
// (git LFS, say) whose program is missing here would be checked out halfway,
// as pointer files. The check refuses such a checkout before anything is
// written; every doubt git answered counts as no refusal, while a git that
// never ran gives its own error in the refusal's place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::git {

// Identifies a refusal for a missing filter program: callers pass such an
// error on unchanged (Is(err, kFilterRefusal)).
extern const Error kFilterRefusal;

struct MissingFilter {
  std::string command;
  std::string program;
};

enum class LocalAttributes { kNo, kYes };

// The refusal (or the error of a git that never ran), or nullopt. `paths`
// absent: every file of `ref`.
std::optional<Error> filterProblem(const Context& ctx, const std::string& folder, const std::string& ref,
                                   const std::optional<std::vector<std::string>>& paths,
                                   LocalAttributes local);
// Required filters whose program git cannot find, by filter name; none
// when the configuration has none or git could not read it, and the run's
// error when git never ran.
Result<std::map<std::string, MissingFilter>> missingFilters(const Context& ctx, const std::string& folder);
std::string plainProgram(const std::string& command);
Result<bool> gitSaysMissing(const Context& ctx, const std::string& folder, const std::string& program);
std::string filterMessage(const std::string& filter, const std::string& command, const std::string& program,
                          const std::string& path);

}  // namespace varnel::git
