/*
 * Answers requests to install or update an agent program and turns each outcome into a record or a
 * refusal in words. An install runs the maker's script when the provider has a row in the table of
 * natives, and otherwise asks the ACP registry. An update first looks for an active registry copy,
 * and only then finds the program on the search path and derives a command from its place. Scripts
 * and update commands run as child processes whose two output streams feed one sink, under a
 * context that carries the limit. Script addresses are checked once, when the shared object behind
 * both handlers is built, before a shell line is made from them.
 */
#include "internal/accounts/installs.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/accounts/agent_runs.h"
#include "internal/agent/acpagent/acpagent.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/link/provider.h"
#include "internal/signin/proc.h"

namespace varnel::runner {
namespace {

// The makers' published script addresses; settings.

// A found program's version is asked for within this long.
constexpr Duration kVersionLimit = seconds(30);
// How long the output pipes may stay open after the program exited, held
// by something it left running.
constexpr Duration kDrain = seconds(2);

// The provider id and the file name to look for are kept apart because they can differ:
// antigravity's program is agy.
struct nativeRow {
  std::string_view provider;
  std::string_view program;
  // A pointer to a member lets one row pick its address out of whichever MakerScripts is at hand:
  // the current, the wanted or the checked one.
  std::string MakerScripts::*script;
  // The shell the script is piped into.
  std::string_view shell;
};

// Codex's variable stands before sh, on the right side of the pipe, so it reaches the shell that
// runs the script and not curl.
constexpr std::array<nativeRow, 3> kNatives = {{
    {"claude", "claude", &MakerScripts::claude, "bash"},
    {"codex", "codex", &MakerScripts::codex, "CODEX_NON_INTERACTIVE=1 sh"},
    {"antigravity", "agy", &MakerScripts::antigravity, "bash"},
}};

// Null means that the provider has no maker's script, which sends an install to the registry. A
// row found here lives as long as the program.
const nativeRow* nativeOf(std::string_view provider) {
  for (const nativeRow& row : kNatives) {
    if (row.provider == provider) return &row;
  }
  return nullptr;
}

// The vendor scripts' rule decides, so both kinds of script setting take
// the same addresses.
bool takenAddress(const std::string& url) {
  // The address is put in the opencode field of otherwise default scripts, so the verdict speaks
  // for this one address.
  link::InstallScripts wanted = link::DefaultInstallScripts();
  wanted.opencode = url;
  bool refused = false;
  (void)link::CheckedInstallScripts(link::DefaultInstallScripts(), wanted,
                                    &refused);  // only the verdict counts
  return !refused;
}

std::string nameOf(const std::string& provider) {
  std::optional<link::ProviderEntry> row = link::LookupProvider(provider);
  return row && !row->name.empty() ? row->name : provider;
}

// Words are joined without quoting, for messages and the log only; the line must not be handed to
// a shell.
std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

// Reads both output pipes until they close, or a while after the exit.
void gather(Process& p, const Clock& clock, const std::function<void(std::string_view)>& sink) {
  // A stream that has ended is marked -1, which poll skips, so the positions in both arrays keep
  // matching.
  std::array<int, 2> fds = {p.StdoutFd(), p.StderrFd()};
  std::optional<MonoTime> exited_at;
  char buf[64 * 1024];
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd pf[3] = {
        {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {exited_at ? -1 : p.ExitFd(), POLLIN, 0}};
    // Until the exit is seen there is nothing to time, so poll waits without a limit. Afterwards
    // it wakes every 100 ms, so that the drain check below is reached even when nothing more is
    // written.
    const int n = ::poll(pf, 3, exited_at ? 100 : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (!exited_at && (pf[2].revents & POLLIN)) exited_at = clock.Now();
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up too, because data may still be waiting in the pipe.
      if (fds[i] < 0 || pf[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file and a read error end this stream only; the other one is read on. The
      // descriptor stays the process object's to close.
      if (got <= 0) {
        fds[i] = -1;
        continue;
      }
      sink(std::string_view(buf, static_cast<size_t>(got)));
    }
    // Suppose a script exits but leaves a helper holding its output: the loop goes on for about 2
    // s and then returns, even if the helper is still writing.
    if (exited_at && clock.Since(*exited_at) > kDrain) return;
  }
}

// Runs argv with exactly `env` until it ends or ctx does (which ends its
// process group), both output streams going to `sink` as they arrive.
Status runGathered(const Context& ctx, const Clock& clock, std::vector<std::string> argv, const EnvList& env,
                   const std::function<void(std::string_view)>& sink) {
  // An install command hook may return no words at all, so this is checked before a start is
  // tried.
  if (argv.empty()) return Failf("there is no command to run");
  ProcessOptions o{.argv = std::move(argv),
                   .env = env,
                   .group = ProcessGroup::kNewGroup,
                   .pipe_stdout = true,
                   .pipe_stderr = true,
                   .clock = &clock};
  std::unique_ptr<Process> p = TRY(Process::Start(ctx, std::move(o)));
  // The pipes are read before the wait: a child that fills a pipe nobody reads would block and
  // never exit.
  gather(*p, clock, sink);
  Result<ExitStatus> status = p->Wait();
  // The context is asked before the exit status, since a run that was ended by its limit would
  // otherwise be reported by how it died and not by why.
  if (Status st = ctx.Err(); !st) {
    if (st.error().Is(kErrDeadlineExceeded)) return Failf("it did not finish in time");
    return st;
  }
  if (!status) return Fail(status.error());
  if (!status->Ok()) return Failf("{}", status->String());
  return {};
}

// Counts bytes, and the mark comes on top: of 5000 bytes the first 1000 go and the last 4000
// follow the "…".
std::string cutOutput(std::string text) {
  if (text.size() <= kInstallTail) return text;
  return "…" + text.substr(text.size() - kInstallTail);
}

class Installs {
 public:
  // Log and clock get defaults here, so later methods use them unchecked, and the log has to be in
  // place before the address check may warn. The book has no default: native installs and program
  // updates dereference it, so the caller must supply one.
  explicit Installs(InstallParts parts) : p_(std::move(parts)) {
    if (!p_.log) p_.log = Logger::Default();
    if (p_.clock == nullptr) p_.clock = &RealClock();
    bool refused = false;
    p_.scripts = CheckedMakerScripts(DefaultMakerScripts(), p_.scripts, &refused);
    if (refused)
      p_.log->Warn("runner: an install script address is not a plain https address; the maker's is used");
  }

  Response install(const Context& ctx, const Ask& a) {
    // A record that does not decode, one that is absent and one with an empty provider all get the
    // same refusal.
    Result<std::optional<ProviderInstall>> rec = link::DecodeSub<ProviderInstall>(a.req.install);
    if (!rec || !*rec || (*rec)->provider.empty()) return link::Refuse("Name the agent to install.");
    const std::string provider = (*rec)->provider;
    // The limit starts before the first lookup and covers the script as well as the version reads
    // after it.
    ScopedContext limited(WithTimeout(ctx, kInstallLimit, *p_.clock));
    if (nativeOf(provider) != nullptr) {
      Result<ProviderInstalled> got = installNative(limited, provider);
      if (!got) return link::Refuse(got.error().message());
      p_.log->Info("runner: installed an agent with its maker's script",
                   {{"provider", provider}, {"version", got->version}});
      return Answer(*got);
    }
    Result<agent::acpregistry::Installed> got = installACP(limited, provider);
    if (!got) return link::Refuse(got.error().message());
    p_.log->Info("runner: installed an agent from the ACP registry",
                 {{"provider", provider}, {"version", got->Version}});
    return Answer(ProviderInstalled{.version = got->Version, .command = got->Command, .output = got->Output});
  }

  Response update(const Context& ctx, const Ask& a) {
    Result<std::optional<ProviderUpdate>> rec = link::DecodeSub<ProviderUpdate>(a.req.update);
    if (!rec || !*rec || (*rec)->provider.empty()) return link::Refuse("Name the program to update.");
    const ProviderUpdate& u = **rec;
    // The registry copy comes first, so a provider without a package, such as qwen-code, can still
    // be updated when a copy is active.
    if (std::optional<agent::acpregistry::Installed> copy = varnelCopy(u.provider))
      return updateVarnelCopy(ctx, u.provider, copy->Version);
    const auto& packages = link::ProviderPackages();
    if (!packages.contains(u.provider)) {
      return link::Refuse(fmt::format(
          "Varnel updates {} by itself when a session starts; to update it by hand, use its own installer.",
          u.provider));
    }
    // The request's binary wins, then the configured one, then the provider's id is looked up as a
    // program name.
    std::string name = u.binary.empty() ? "" : p_.book->expandHome(u.binary);
    if (name.empty()) {
      auto it = p_.programs.find(u.provider);
      name = it != p_.programs.end() && !it->second.binary.empty() ? it->second.binary : u.provider;
    }
    // One copy of the environment serves the lookup, both version reads and the command, so they
    // all see the same search path.
    const EnvList env = p_.book->env();
    std::optional<std::string> path = agent::acpagent::LookPath(env, name);
    if (!path)
      return link::Refuse(fmt::format("{} is not installed on {} ({}).", u.provider, p_.machine, name));
    const std::vector<std::string> command = updateCommand(u.provider, *path);
    if (command.empty()) {
      return link::Refuse(fmt::format("Varnel cannot tell how {} was installed on {}: update it by hand.",
                                      *path, p_.machine));
    }
    // This read runs under the request's own context, so the 285 s begin after it; they cover the
    // command and the second version read. An empty version does not stop the update.
    ProviderUpdated out{.before = versionOf(ctx, *path, env), .command = command};
    ScopedContext limited(WithTimeout(ctx, kUpdateLimit, *p_.clock));
    std::string text;
    Status ran = runGathered(limited, *p_.clock, command, env, [&text](std::string_view s) { text += s; });
    text = cutOutput(std::move(text));
    if (!ran)
      return link::Refuse(fmt::format("{} failed: {}\n{}", joined(command), ran.error().message(), text));
    p_.log->Info("runner: updated an agent program",
                 {{"provider", u.provider}, {"command", joined(command)}});
    out.after = versionOf(limited, *path, env);
    out.output = std::string(TrimSpace(text));
    return Answer(out);
  }

 private:
  Result<ProviderInstalled> installNative(const Context& ctx, const std::string& provider) {
    const std::string name = nameOf(provider);
    // A program that is already there ends the install without running anything, even if its
    // version cannot be read and stays empty.
    if (std::optional<std::string> path = findNative(provider)) {
      return ProviderInstalled{
          .version = quickVersion(ctx, *path), .command = *path, .output = name + " is installed already."};
    }
    std::vector<std::string> argv =
        p_.install_command ? p_.install_command(provider)
                           : std::vector<std::string>{"sh", "-c", nativeInstallLine(provider, p_.scripts)};
    signin::Tail tail(kInstallTail);
    Status ran = runGathered(ctx, *p_.clock, std::move(argv), p_.book->env(),
                             [&tail](std::string_view s) { tail.append(s); });
    const std::string output(TrimSpace(tail.text()));
    if (!ran) return Failf("The {} installer failed: {}. {}", name, ran.error().message(), output);
    // Exit status 0 is not enough: a shell pipe reports its last command, so a failed download can
    // leave the shell with empty input and a good exit. The program must be found and must tell a
    // version.
    if (std::optional<std::string> path = findNative(provider)) {
      std::string version = quickVersion(ctx, *path);
      if (!version.empty()) return ProviderInstalled{.version = version, .command = *path, .output = output};
    }
    return Failf("The {} installer finished, but Varnel cannot find the program.", name);
  }

  // The program in the agents' environment, or in ~/.local/bin, where the
  // makers' scripts put it, before any new shell has it on its search path.
  std::optional<std::string> findNative(const std::string& provider) {
    const Program program = p_.book->program(provider, "");
    EnvList env = p_.book->env();
    if (Result<std::string> home = p_.book->home()) {
      // The folder goes last, so a program on the agents' own PATH wins: "/a:/b" becomes "/a:/b:"
      // and then ~/.local/bin. Only this lookup's copy changes. Without a home, PATH alone is
      // searched.
      env.push_back("PATH=" + EnvLookup(env, "PATH").value_or("") + ":" + *home + "/.local/bin");
    }
    // The row is dereferenced unchecked, so the provider must have one; install tests that before
    // it comes here.
    return agent::acpagent::LookPath(env, binaryOf(program, std::string(nativeOf(provider)->program)));
  }

  std::string quickVersion(const Context& ctx, const std::string& path) {
    ScopedContext limited(WithTimeout(ctx, kVersionLimit, *p_.clock));
    return versionOf(limited, path, p_.book->env());
  }

  Result<agent::acpregistry::Installed> installACP(const Context& ctx, const std::string& provider) {
    std::optional<link::ProviderEntry> row = link::LookupProvider(provider);
    if (!row || row->kind != link::kKindACP || row->registry.empty()) {
      return Failf("Varnel cannot install {} from the ACP registry.", row ? row->name : provider);
    }
    return p_.registry.Install(ctx, row->registry);
  }

  // The provider's active registry copy, when it has one.
  std::optional<agent::acpregistry::Installed> varnelCopy(const std::string& provider) {
    std::optional<link::ProviderEntry> row = link::LookupProvider(provider);
    if (!row || row->registry.empty()) return std::nullopt;
    return agent::acpregistry::Active(p_.registry.tools(), row->registry);
  }

  // The old version is the one recorded for the active copy; the program is not run to ask for it.
  // The answered command only describes the step, as the work goes through the registry object.
  Response updateVarnelCopy(const Context& ctx, const std::string& provider, const std::string& before) {
    ScopedContext limited(WithTimeout(ctx, kUpdateLimit, *p_.clock));
    Result<agent::acpregistry::Installed> got = installACP(limited, provider);
    if (!got) return link::Refuse(got.error().message());
    return Answer(ProviderUpdated{.before = before,
                                  .after = got->Version,
                                  .command = {"varnel", "install", got->ID},
                                  .output = got->Output});
  }

  InstallParts p_;
};

}  // namespace

// Each address is judged alone: a refused codex address keeps the current one while a good claude
// address is still taken. The flag is written on every call, so a caller need not reset it.
MakerScripts CheckedMakerScripts(const MakerScripts& current, const MakerScripts& wanted, bool* refused) {
  MakerScripts out = current;
  bool any = false;
  for (const nativeRow& row : kNatives) {
    const std::string& url = wanted.*row.script;
    if (takenAddress(url)) {
      out.*row.script = url;
    } else {
      any = true;
    }
  }
  if (refused != nullptr) *refused = any;
  return out;
}

// The address goes between single quotes, so scripts must have passed CheckedMakerScripts first.
// With -f, curl fails on an HTTP error status and does not pipe the error page into the shell.
std::string nativeInstallLine(std::string_view provider, const MakerScripts& scripts) {
  const nativeRow* row = nativeOf(provider);
  if (row == nullptr) return "";
  // The address is a plain https one and holds no quote; the protocol
  // options keep every redirect on https too.
  return fmt::format("curl --proto '=https' --proto-redir '=https' -fsSL '{}.sh' | {}", scripts.*row->script,
                     row->shell);
}

// Both handlers hold the same shared object, which keeps it alive after the module is gone. The
// parts are copied, so a further call builds a separate object.
Handlers InstallRequests::handlers() {
  auto installs = std::make_shared<Installs>(p_);
  Handlers h;
  h["provider_install"] = [installs](const Context& ctx, const Ask& a) { return installs->install(ctx, a); };
  h["provider_update"] = [installs](const Context& ctx, const Ask& a) { return installs->update(ctx, a); };
  return h;
}

Handlers installHandlers(InstallParts parts) { return InstallRequests(std::move(parts)).handlers(); }

}  // namespace varnel::runner
