// The hub's override of how one provider (and optionally one account) is
// run: it arrives in the welcome's and a request's `providers` lists and in
// a session's `runtime`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/record.h"

namespace varnel::link {

struct ProviderRuntime {
  std::string provider;
  std::string account;
  // The program to run instead of the one found.
  std::string binary;
  // Extra launch arguments.
  std::vector<std::string> args;
  // Extra environment variables.
  std::map<std::string, std::string> env;

  // No binary, no arguments and no variables; provider and account do not
  // count.
  bool Empty() const { return binary.empty() && args.empty() && env.empty(); }
};
VARNEL_RECORD(ProviderRuntime, FIELD(provider), FIELD_OMIT(account), FIELD_OMIT(binary), FIELD_OMIT(args),
              FIELD_OMIT(env));

}  // namespace varnel::link
