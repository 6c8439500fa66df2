/*
 * Turns a catalog entry into a running ACP session. New accepts only entries of the ACP kind and
 * fills a Runner; Start then asks Find which program to run, checks the caller's extra arguments,
 * and merges arguments and environment into an acp::Spec for acp::Start. modeFor travels in that
 * Spec as a callback, so the session mode is matched later against the modes the agent offers.
 * Find and Start share the Runner's Entry and Tools, which must be set before either is called.
 */
#include "internal/agent/acpagent/acpagent.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/agent/launch.h"
#include "internal/base/format.h"

namespace varnel::agent::acpagent {
namespace {

const std::vector<std::string> kPlan = {"plan", "planning", "architect", "readonly"};
const std::vector<std::string> kDefault = {"default", "ask", "manual", "normal", "build", "code", "agent"};
const std::vector<std::string> kAcceptEdits = {"acceptedits", "autoedit", "autoedits", "edit"};
const std::vector<std::string> kAuto = {"auto", "automatic"};
const std::vector<std::string> kFull = {"yolo", "bypasspermissions", "bypass", "dontask", "fullaccess",
                                        "full", "alwaysallow"};

// Only offered ids pass through here, so the names in the lists above must already be lower case
// without separators: "Bypass Permissions" and "bypass-permissions" both become
// "bypasspermissions".
std::string normal(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// stat follows links, so a link to a program counts and a folder does not. One execute bit of the
// three is enough, which does not prove that this user may run it.
bool runnable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

const Error kErrNotInstalled = Error::Sentinel("not installed");

// The order of the lists decides first, then the order of names within a list, and the agent's own
// order last. With "Default", "Plan" and "Bypass Permissions" offered, "auto" finds nothing in the
// first two lists and settles on "Default".
Result<acp::ModeChoice> modeFor(const Mode& mode, const std::vector<std::string>& offered) {
  std::vector<const std::vector<std::string>*> lists;
  if (mode == kModeAsk) {
    lists = {&kDefault};
  } else if (mode == kModeAuto) {
    lists = {&kAuto, &kAcceptEdits, &kDefault};
  } else if (mode == kModeAcceptEdits) {
    lists = {&kAcceptEdits, &kDefault};
  } else if (mode == kModeFull) {
    // Full access has no weaker list to fall back on; when nothing matches, the last return sets
    // the allow-all flag instead.
    lists = {&kFull};
  } else if (mode == kModePlan) {
    lists = {&kPlan};
  } else {
    return Failf("unknown mode {}", Quote(mode));
  }
  for (const auto* list : lists) {
    for (const auto& name : *list) {
      for (const auto& id : offered) {
        if (normal(id) == name) return acp::ModeChoice{id, false};
      }
    }
  }
  // No match is not an error: the id stays empty, and the flag is true for full mode alone.
  return acp::ModeChoice{"", mode == kModeFull};
}

std::optional<std::string> LookPath(const std::optional<EnvList>& env, const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return name;
    return std::nullopt;
  }
  return acpregistry::FindProgram(env ? *env : Environ(), name);
}

std::shared_ptr<Runner> New(const std::string& provider, const std::string& tools) {
  auto entry = link::LookupProvider(provider);
  if (!entry || entry->kind != link::kKindACP) return nullptr;
  auto r = std::make_shared<Runner>();
  r->Entry = *entry;
  r->Tools = tools;
  return r;
}

Result<Program> Runner::Find(const std::string& login, const EnvList& env) const {
  const link::ProviderEntry& e = Entry;
  if (e.id.starts_with(link::kACPLocalPrefix)) {
    if (!login.empty()) return Program{.Command = login, .Source = "login"};
    return Failf(
        "{} has no program set on this device. Set the command that starts it in the agent's login, then send the "
        "message again.",
        e.name);
  }
  // The login's program is taken as written, without a look at the disk, and gets the catalog's
  // arguments. A local entry, handled above, gets none.
  if (!login.empty()) return Program{.Command = login, .Args = e.args, .Source = "login"};
  if (!e.registry.empty()) {
    const std::string tools = Tools.empty() ? acpregistry::DefaultTools() : Tools;
    if (auto in = acpregistry::Active(tools, e.registry))
      return Program{.Command = in->Command, .Args = in->Args, .Env = in->Env, .Source = "varnel"};
  }
  if (!e.command.empty()) {
    if (auto p = LookPath(env, e.command)) return Program{.Command = *p, .Args = e.args, .Source = "path"};
  }
  std::string sentence = e.name + " is not installed on this device.";
  if (!e.registry.empty()) {
    sentence += " Install it from Varnel's providers page";
    if (!e.install.empty()) sentence += ", or by hand with: " + e.install;
    sentence += ".";
  } else if (!e.install.empty()) {
    sentence += " Install it with: " + e.install + ".";
  }
  // Start cuts the "not installed: " prefix off by its length, so the two must change together.
  // The cause is what lets Is() recognise this error.
  return Fail(Error::WithCause(std::string(kErrNotInstalled.message()) + ": " + sentence, kErrNotInstalled));
}

Result<std::unique_ptr<Session>> Runner::Start(const Context& ctx, const StartOptions& o) {
  const std::string& id = Entry.id;
  auto mcp = acp::MCPServers(o.mcp_config);
  if (!mcp) return Fail(Wrapf(mcp.error(), "{}", id));
  EnvList env = o.env ? *o.env : Environ();
  // The search uses the environment before extra_env is merged in, so a PATH set there does not
  // change which program is found.
  auto found = Find(o.binary, env);
  if (!found) {
    const std::string& m = found.error().message();
    if (found.error().Is(kErrNotInstalled))
      return Fail(Error(m.substr(std::string("not installed: ").size())));
    return Fail(found.error());
  }
  // Only the catalog's options are reserved, not its plain words: "agent", "stdio",
  // "--no-auto-update" reserves just the last.
  std::vector<std::string> reserved;
  for (const auto& a : Entry.args) {
    if (!a.empty() && a[0] == '-') reserved.push_back(a);
  }
  if (auto st = CheckLaunchArgs(o.extra_args, reserved); !st) return Fail(Wrapf(st.error(), "{}", id));
  std::vector<std::string> args = found->Args;
  args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
  if (auto st = CheckCommandLine("darwin", found->Command, args); !st)
    return Fail(Wrapf(st.error(), "{}", id));
  std::map<std::string, std::string> extra = found->Env;
  // Assignment lets the caller's value replace one of the same name from the install.
  for (const auto& [k, v] : o.extra_env) extra[k] = v;

  acp::Spec s{.Name = id, .Agent = Entry.name};
  s.Cmd.argv = {found->Command};
  s.Cmd.argv.insert(s.Cmd.argv.end(), args.begin(), args.end());
  s.Cmd.env = WithExtraEnv(std::move(env), extra);
  s.Mode = modeFor;
  s.Resume = "session/load";
  s.NotSignedIn =
      Entry.name +
      " is not signed in on this device. Sign it in there (or give it its key), then send the message "
      "again.";
  s.MCPSecret = mcp->secret;
  s.MCPServers = std::move(mcp->servers);
  s.ConfigOptions = true;
  s.clock = clock;
  s.CallLimit = CallLimit;
  return acp::Start(ctx, std::move(s), o);
}

}  // namespace varnel::agent::acpagent
