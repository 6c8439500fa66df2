/*
 * Builds the agent list for the hello. Probe takes the three built-in agents one after another
 * through builtIn, adds the Antigravity answer, then collects ACP rows from the built-in
 * providers, the configured programs and the registry ids and runs probeACP for them on workers.
 * Both probes look for a program, stop early with a bare provider id when there is none, and
 * otherwise run it with --version and fill in an Agent. The result keeps the order of the
 * candidates, whichever task ends first.
 */
#include "internal/accounts/probe.h"

#include <algorithm>
#include <set>

#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/login.h"
#include "internal/agent/codex/codex.h"
#include "internal/agent/gemini/gemini.h"
#include "internal/agent/launch.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"

namespace varnel::runner {
namespace {

// An id without settings gets a default Program; probeACP reads its empty binary as nothing
// configured.
Program programOf(const std::map<std::string, Program>& programs, const std::string& id) {
  auto it = programs.find(id);
  return it == programs.end() ? Program{} : it->second;
}

std::string toolsOr(const std::string& tools) {
  return tools.empty() ? agent::acpregistry::DefaultTools() : tools;
}

std::optional<RegistryCopy> activeCopy(const std::string& tools, const std::string& id) {
  auto got = agent::acpregistry::Active(toolsOr(tools), id);
  if (!got) return std::nullopt;
  return RegistryCopy{got->Version, got->Command};
}

// One of the three built-in agents with a program of their own.
Agent builtIn(const Context& ctx, const logins::Gate* gate, const std::string& provider, const Program& p,
              const EnvList& env, const ProbeParts& parts) {
  Agent a{.provider = provider};
  auto path = agent::acpagent::LookPath(env, binaryOf(p, provider));
  if (!path) return a;
  a.installed = true;
  const EnvList e = provider == "claude"  ? agent::claude::Env(env, p.config_dir)
                    : provider == "codex" ? agent::codex::Env(env, p.config_dir)
                                          : agent::gemini::Env(env, p.config_dir);
  if (ShortRun v = run(ctx, *path, e, {"--version"}, parts.limit); v.status) a.version = version(v.out);
  a.update = updateCommand(provider, *path);
  if (provider == "claude") {
    auto st = agent::claude::AuthStatus(ctx, gate, *path, e, runOut(parts.limit));
    // A status that could not be read counts as signed in but unchecked, so a closed gate does not
    // make the agent look signed out.
    a.signed_in = !st || st->signed_in;
    a.unchecked = !st;
  } else if (provider == "codex") {
    // This pair is the answer while the gate is closed. With the gate open the run's status
    // decides: `login status` ending with exit 1 gives signed_in false.
    a.signed_in = a.unchecked = true;
    if (logins::Check(gate, &e, agent::codex::Place(e, ""))) {
      a.unchecked = false;
      a.signed_in = run(ctx, *path, e, {"login", "status"}, parts.limit).status.has_value();
    }
  } else {
    a.signed_in = agent::gemini::SignedIn(e);
  }
  return a;
}

}  // namespace

Agent probeACP(const Context& ctx, const Program& program, const EnvList& env, const link::ProviderEntry& row,
               const std::string& tools, const ProbeParts& parts) {
  Agent a{.provider = row.id};
  std::optional<std::string> path;
  std::optional<RegistryCopy> copy;
  // A configured binary excludes the other sources: when it is not found, neither the registry
  // copy nor the row's command is tried.
  if (!program.binary.empty()) {
    path = agent::acpagent::LookPath(env, program.binary);
  } else {
    if (!row.registry.empty()) {
      copy = parts.active ? parts.active(tools, row.registry) : activeCopy(tools, row.registry);
      if (copy) path = copy->command;
    }
    if (!path && !row.command.empty()) path = agent::acpagent::LookPath(env, row.command);
  }
  if (!path) return a;
  a.installed = true;
  const EnvList e = agent::WithExtraEnv(env, program.env);
  ShortRun v = run(ctx, *path, e, {"--version"}, parts.limit);
  // A program that fails or prints only blanks falls back to the registry's version, or to "" when
  // it is no registry copy.
  if (!v.status || TrimSpace(v.out).empty()) {
    a.version = copy ? copy->version : "";
  } else {
    a.version = version(v.out);
  }
  if (!copy) a.update = updateCommand(row.id, *path);
  a.signed_in = true;
  a.unchecked = true;
  // No status is run for ACP agents, so they are assumed signed in and marked unchecked; one
  // non-empty key variable is enough to clear the mark.
  for (const auto& key : row.env_keys) {
    if (!agent::envValue(e, key).empty()) a.unchecked = false;
  }
  return a;
}

std::vector<Agent> Probe(const Context& ctx, const logins::Gate* gate,
                         const std::map<std::string, Program>& programs, const EnvList& given,
                         const std::string& tools, const ProbeParts& parts) {
  const EnvList env = given.empty() ? Environ() : given;
  std::vector<Agent> out;
  for (const char* id : {"claude", "codex", "gemini"})
    out.push_back(builtIn(ctx, gate, id, programOf(programs, id), env, parts));
  out.push_back(parts.antigravity ? parts.antigravity(ctx, programOf(programs, "antigravity").binary, env)
                                  : Agent{.provider = "antigravity"});

  std::vector<link::ProviderEntry> candidates;
  // Ids in catalog are listed even when not installed. Ids in known already have a slot, so one
  // that is both built in and configured is probed once.
  std::set<std::string> catalog, known;
  for (auto& row : link::BuiltinProviders()) {
    if (row.kind != link::kKindACP) continue;
    catalog.insert(row.id);
    known.insert(row.id);
    candidates.push_back(std::move(row));
  }
  std::vector<std::string> ids;
  for (const auto& [id, p] : programs) ids.push_back(id);
  for (const auto& id :
       parts.installed_ids ? parts.installed_ids(tools) : agent::acpregistry::InstalledIDs(toolsOr(tools))) {
    ids.push_back(std::string(link::kACPPrefix) + id);
  }
  // Sorting makes the tail of the list independent of the order the registry ids come in.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto row = link::LookupProvider(id);
    if (row && row->kind == link::kKindACP && !known.contains(row->id)) {
      known.insert(row->id);
      candidates.push_back(std::move(*row));
    }
  }
  // Each task writes only its own slot.
  std::vector<Agent> slots(candidates.size());
  {
    Workers w;
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto job = [&, i] {
        slots[i] = probeACP(ctx, programOf(programs, candidates[i].id), env, candidates[i], tools, parts);
      };
      // If no worker starts, the probe runs on this thread, so each slot is filled either way.
      if (!w.Start(job)) job();
    }
    (void)w.JoinAll();
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (slots[i].installed || catalog.contains(candidates[i].id)) out.push_back(std::move(slots[i]));
  }
  return out;
}

}  // namespace varnel::runner
