// Installing and updating agent programs from the hub's providers page.
// Claude Code, Codex and Antigravity are installed with their makers' own
// install scripts; the other ACP agents with a registry id come from the
// ACP registry into the tools folder. An update reinstalls such a registry
// copy, or runs the command that fits where the program lives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"
#include "internal/host/install_scripts.h"
#include "internal/host/requests.h"

namespace varnel::runner {

// The request's `install` record and its answer.
struct ProviderInstall {
  std::string provider;
};
VARNEL_RECORD(ProviderInstall, FIELD(provider));

struct ProviderInstalled {
  std::string version;
  std::string command;  // the installed program's path
  std::string output;   // what the installer printed, or that it was there already
};
VARNEL_RECORD(ProviderInstalled, FIELD(version), FIELD(command), FIELD_OMIT(output));

// The request's `update` record and its answer.
struct ProviderUpdate {
  std::string provider;
  std::string binary;  // the program to update; "~/" is expanded
};
VARNEL_RECORD(ProviderUpdate, FIELD(provider), FIELD_OMIT(binary));

struct ProviderUpdated {
  std::string before;
  std::string after;
  std::vector<std::string> command;  // the command line that was run
  std::string output;
};
VARNEL_RECORD(ProviderUpdated, FIELD_OMIT(before), FIELD_OMIT(after), FIELD(command), FIELD_OMIT(output));

// The addresses of `wanted` that the rule takes, each other one kept as it
// is in `current`; `refused` (when given) is set when any was refused.
MakerScripts CheckedMakerScripts(const MakerScripts& current, const MakerScripts& wanted,
                                 bool* refused = nullptr);

// The shell line that fetches the provider's script over https only (also
// across redirects) and pipes it into a shell; "" for a provider without
// one.
std::string nativeInstallLine(std::string_view provider, const MakerScripts& scripts);

// The limits of one install and one update, from the request's start.
inline constexpr Duration kInstallLimit = seconds(885);
inline constexpr Duration kUpdateLimit = seconds(285);
// The most of an installer's output kept, and of an update's answered.
inline constexpr size_t kInstallTail = 4000;

struct InstallParts {
  // The logins and programs: the login home, the agents' environment, the
  // hub's runtimes and "~/" expansion.
  std::shared_ptr<AccountBook> book;
  // The machine's name, in sentences.
  std::string machine;
  // The configured program of each provider.
  std::map<std::string, Program> programs;
  MakerScripts scripts = DefaultMakerScripts();
  // Replaces the maker's script line when set.
  InstallCommandFunc install_command;
  // The registry installer; its Tools is the tools folder ("" for the
  // installer's default).
  agent::acpregistry::Installer registry;
  const Clock* clock = &RealClock();
  std::shared_ptr<Logger> log;
};

// The installs module: "provider_install" and "provider_update".
class InstallRequests : public Module {
 public:
  explicit InstallRequests(InstallParts parts) : p_(std::move(parts)) {}
  std::string_view name() const override { return "installs"; }
  Handlers handlers() override;

 private:
  const InstallParts p_;
};

// The module's handlers, for a caller without the module.
Handlers installHandlers(InstallParts parts);

}  // namespace varnel::runner
