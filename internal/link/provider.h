// The provider catalog: the coding agents this machine knows how to run, and
// the one way to turn a provider id into a catalog row. Besides the built-in
// rows it resolves agents of the public ACP registry ("acp:<registry id>")
// and ACP agents the person configured locally ("acp-local:<name>").
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/provider_runtime.h"  // the hub's override of a catalog row

namespace varnel::link {

// One catalog row. Kind is "native" (an adapter of its own) or "acp" (the
// generic ACP adapter).
struct ProviderEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::string maker;
  bool multi_login = false;
  bool takes_mcp = false;
  bool read_only = false;
  std::string package;
  std::string registry;
  std::string command;
  std::vector<std::string> args;
  std::string install;
  std::vector<std::string> env_keys;
  std::vector<std::string> key_services;

  bool operator==(const ProviderEntry&) const = default;
};
VARNEL_RECORD(ProviderEntry, FIELD(id), FIELD(name), FIELD(kind), FIELD_OMIT(maker), FIELD_OMIT(multi_login),
              FIELD_OMIT(takes_mcp), FIELD_OMIT(read_only), FIELD_OMIT(package), FIELD_OMIT(registry),
              FIELD_OMIT(command), FIELD_OMIT(args), FIELD_OMIT(install), FIELD_OMIT(env_keys),
              FIELD_OMIT(key_services));

inline constexpr std::string_view kKindNative = "native";
inline constexpr std::string_view kKindACP = "acp";
inline constexpr std::string_view kACPPrefix = "acp:";
inline constexpr std::string_view kACPLocalPrefix = "acp-local:";

// A service whose API key a person can hand to agents; in memory only.
struct KeyService {
  std::string_view id;
  std::string_view name;
  std::string_view env;
};

// Where the three vendor install scripts are fetched from. Only https
// addresses made of URL characters are taken, because each one is put into
// a shell command line that pipes the script to bash.
struct InstallScripts {
  std::string opencode;
  std::string cursor;
  std::string mistral_vibe;
};
InstallScripts DefaultInstallScripts();
// The addresses of `wanted` that are plain https URLs, each other one kept
// as it is in `current`; `refused` (when given) is set when any was.
InstallScripts CheckedInstallScripts(const InstallScripts& current, const InstallScripts& wanted,
                                     bool* refused = nullptr);

// The built-in rows in catalog order, with their install command lines
// from the caller's script addresses.
std::vector<ProviderEntry> BuiltinProviders(const InstallScripts& scripts = DefaultInstallScripts());

// The registry ids that are never taken as "acp:" providers because a
// built-in adapter already serves them.
std::span<const std::string_view> ReservedRegistryIDs();

// The model-key services, in table order.
std::span<const KeyService> KeyServices();

// Provider id to npm package, for every built-in row that names a package.
const std::map<std::string, std::string>& ProviderPackages();

// Resolves a provider id; nothing for ids that are not found.
std::optional<ProviderEntry> LookupProvider(std::string_view id,
                                            const InstallScripts& scripts = DefaultInstallScripts());

// True when the provider's row lists a key service whose variable is exactly
// `env_name`.
bool KeyEnvAllowed(std::string_view provider, std::string_view env_name);

}  // namespace varnel::link
