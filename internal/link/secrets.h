// The one rule for secret names: which environment variable names a person
// may keep as secrets at all, which of them an agent may receive, and how
// secrets join an environment list. Sessions, project actions, terminals and
// MCP servers all apply it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/env.h"

namespace varnel::link {

// A set of secrets: name to value.
using Secrets = std::map<std::string, std::string>;

enum class SecretVerdict {
  kRefused = 0,        // never usable as a secret name; the text says why
  kPersonDecides = 1,  // each person decides whether their sessions get it
  kCredential = 2,     // can only be a credential
};

struct SecretNameAnswer {
  SecretVerdict verdict;
  std::string_view text;  // empty for a credential
};

inline constexpr std::string_view kSecretNameShape =
    "A secret's name is an environment variable's: capital letters, digits and _, starting with a "
    "letter, at most 128 characters, like STRIPE_KEY.";
inline constexpr std::string_view kSecretNameNeverGiven =
    "This name can change how programs run on a device, so it is never given to sessions. Rename "
    "it.";
inline constexpr std::string_view kSecretNamePersonDecides =
    "Not a name that can only be a credential, so each person decides whether their own sessions "
    "get it.";

SecretNameAnswer SecretNameVerdict(std::string_view name);

// True unless the name is refused.
bool ValidSecretName(std::string_view name);

// The secrets that may be delivered at all: a valid name and a value without
// a NUL. Nothing when none qualifies.
std::optional<Secrets> DeliverableSecrets(const Secrets& secrets);

// The secrets an agent of `provider` may receive: never a name that would
// change which account or service the agent itself uses. Nothing when none
// is left.
std::optional<Secrets> AgentSecretsFor(std::string_view provider, const Secrets& secrets);

// `env` with the deliverable secrets it does not already set (names compared
// in capitals) put in front, sorted by name.
EnvList SecretEnv(const EnvList& env, const Secrets& secrets);

// The sorted names of deliverable secrets that `env` already sets; callers
// report them as not applied.
std::vector<std::string> ShadowedSecrets(const EnvList& env, const Secrets& secrets);

}  // namespace varnel::link
