// The one git runner: every git command of the system is built and run
// here, with one rule for its environment (English messages, no prompts,
// hub credentials only where a remote is reached), tied to the caller's
// Context. Around it: guest folders, the hub's git credentials, the network
// environment, and the short reasons people see when git fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/git/gateway.h"

namespace varnel::git {

// How long git gets after SIGTERM before it is killed, and how long its
// output pipes are waited for once it exited (a hook's child may hold them).
inline constexpr Duration kWaitDelay = seconds(5);

// A failed git run.
struct GitError {
  std::vector<std::string> args;  // as the caller passed them, without the guest prefix
  Error err;                      // exit status, the context's end, or the failure to start git
  std::string stderr_text;        // trimmed
  // git ran to an exit of its own, which is an answer; false when it could
  // not be started (no descriptor, process or thread, or no way to the
  // hub) or the context's end stopped it.
  bool exited = false;

  // "git <args>: <err>: <stderr>".
  std::string text() const;
  // The same text as an Error that unwraps to the run error.
  Error error() const;
};

// A failure of a git step: a worded error, and git's own failure when git
// ran, so reasons for people can use git's words.
struct Failure {
  Failure(Error e) : err(std::move(e)) {}                     // NOLINT: converts
  Failure(GitError g) : err(g.error()), git(std::move(g)) {}  // NOLINT: converts
  Error err;
  std::optional<GitError> git;
};

// What a git run gave: its standard output, kept even when it failed.
struct Output {
  std::string out;
  std::optional<GitError> err;
  bool ok() const { return !err; }
  // Whether git answered: it succeeded, or ran and exited with a failure.
  // A git that never ran says nothing about the folder, so its failure
  // must not be read as a "no".
  bool ran() const { return !err || err->exited; }
};

// The output of a git run that is read as an answer, a failed exit
// included (a "no", nothing found): the run's own error when git never
// ran, which callers pass on rather than read.
Result<Output> answered(Output o);
// A yes-or-no question to git: whether it exited 0, or the run's error
// when git never ran.
Result<bool> gitAsk(const Context& ctx, const std::string& folder, std::vector<std::string> args);

// A prepared git command, not started.
struct Command {
  std::vector<std::string> args;  // as given by the caller
  std::vector<std::string> argv;  // "git", then the guest prefix when due, then args
  EnvList env;
  std::string dir;
  // The command's capability at the hub's gateway, which ends with it.
  std::shared_ptr<const HubPass> pass;
  // Why the command cannot run (no way to the hub could be had); git is
  // not started.
  std::optional<Error> refused;
};

// The guest restrictions: no hooks, no credential helpers, no submodule
// recursion.
extern const std::vector<std::string> kGuestArgs;
// Never wait for a person at a prompt.
extern const EnvList kNetVars;

Command gitCommand(const Context& ctx, const std::string& folder, const EnvList& extra,
                   std::vector<std::string> args);
Output gitInput(const Context& ctx, const std::string& folder, const EnvList& extra, std::string_view input,
                std::vector<std::string> args);
// gitInput without extra environment or input.
inline Output gitRun(const Context& ctx, const std::string& folder, std::vector<std::string> args) {
  return gitInput(ctx, folder, {}, {}, std::move(args));
}

// True when the command (its arguments after any "-c"/"-C" options) talks
// to a remote, the only commands that carry the machine's hub credential.
bool talksToRemote(const std::vector<std::string>& args);

// How a query's exit status 1 reads: as a failure, or as nothing found
// (git config's answer when no setting matches).
enum class NoMatch { kFailure, kEmpty };
// Runs a git query that needs no credential, in the given folder and
// environment, for at most 20 s: its output, or nothing when git ran and
// failed; an error when git could not be started or gave no answer in
// time, which is no answer at all.
Result<std::optional<std::string>> gitQuery(const Context& ctx, const std::string& folder, const EnvList& env,
                                            std::vector<std::string> args,
                                            NoMatch no_match = NoMatch::kFailure);

// Paths.
std::optional<std::string> realPath(const std::string& path);
bool inside(const std::string& path, const std::string& folder);
std::string realAbove(const std::string& path);
std::string lastLine(std::string_view text);
// The stretches of `text` between `sep` bytes; a final `sep` ends the last
// one.
std::vector<std::string> splitOn(std::string_view text, char sep = '\n');
inline std::string trimSpace(std::string_view text) { return std::string(TrimSpace(text)); }
// The real top folder of the checkout holding `folder`.
Result<std::string> repoTop(const Context& ctx, const std::string& folder);
// The error of a git that could not be started at all (no descriptor,
// process or thread to run it with), which the run errors of gitInput and
// repoTop wrap: such a failure says nothing about the folder.
extern const Error kErrGitNotStarted;
// The error to pass on when `err` holds a git run that never answered:
// the could-not-start sentence itself, or `err` when the context ended;
// nothing when git ran, so the caller's own reading of the failure holds.
// A helper that turns git's failure into a sentence of its own ("no such
// branch", "the changes could not be read") must not do so then: that
// failure says nothing about the folder.
std::optional<Error> unanswered(const Error& err);
// The caller's sentence for a failure git answered, else the run's error.
Error saidOr(const Error& err, std::string_view sentence);
// The error for a folder whose repository was not found: `no_repo`, unless
// git never answered, which is then said as itself.
inline Error noRepoError(const Error& err, std::string_view no_repo) { return saidOr(err, no_repo); }

// Guest folders, for the life of the process.
void markGuestFolder(const std::string& folder);
bool inGuestFolder(const std::string& path);
std::vector<std::string> guestGit(const std::string& folder, std::vector<std::string> args);

// Hub git credentials.
void useHubGit(std::string_view hub, std::string_view token);
// The prefix ("<hub>/git/") while credentials are set, else "".
std::string hubGitPrefix();
// Adds configuration entries through git's environment (GIT_CONFIG_COUNT,
// GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), counting on from a count the
// environment holds already, so nothing rides on git's command line.
EnvList withConfig(EnvList env, const std::vector<std::pair<std::string, std::string>>& entries);
// The credential as an HTTP header in the environment: for agents, which
// get a token of their own for their own git use.
EnvList withGitAuth(EnvList env, std::string_view prefix, std::string_view token);
// How a command reaches the hub's git hosting.
struct HubReach {
  bool hub = false;  // it does, through the gateway (gateway.h)
  // The one hub address git will use, its rewrites applied; empty when each
  // run of the command has its own (a submodule update).
  std::string url;
  // The remote as the command names it (a name or an address); empty when
  // it names none and git picks one.
  std::string remote;
  // It may reach the repository's submodules too: a submodule update, and
  // a fetch, pull or push, which recurse into them when asked (a fetch by
  // default, for submodules whose commits it brings).
  bool submodules = false;
  // It writes (a push): its capability opens git-receive-pack, not
  // git-upload-pack.
  bool push = false;
};
// Works out, from the command's arguments and the addresses git would use
// for the remote they name (its rewrites included), whether the command
// reaches the hub's git hosting at exactly one address, or (a submodule
// update) in runs of its own for the submodules; an error when git could
// not be asked.
Result<HubReach> hubReach(const Context& ctx, const std::string& folder, const EnvList& env,
                          const std::vector<std::string>& args);
// The hub address a fetch from `remote` (a remote's name or an address)
// would use, when it reaches the hub's git hosting at exactly one.
Result<std::optional<std::string>> hubFetchAddress(const Context& ctx, const std::string& folder,
                                                   const EnvList& env, std::string_view remote);
// The environment of a command that reaches the hub as the machine: git's
// requests for the hub's git prefix go to the gateway, with a capability
// for what the command does (a push writes, everything else reads) to the
// repositories it needs (the one at reach.url, and those of
// the repository's submodules at the hub, which a fetch or push may
// recurse into), held by `pass` until the command ended; no proxy and no
// credential helper serve the gateway's address. The token itself is in
// no file, setting or environment of git's. Unchanged when the command
// does not reach the hub; an error when the gateway cannot be had.
Result<EnvList> deviceGitEnv(const Context& ctx, const std::string& folder, EnvList env,
                             const HubReach& reach, std::shared_ptr<const HubPass>* pass);
EnvList agentGitEnv(EnvList env, std::string_view agent_token);
EnvList netEnv(const Context& ctx, const std::string& folder);

// A remote address from outside (the hub) that may reach git clone or git
// fetch: https, ssh (URL or scp form) or below the hub's own git prefix.
// Anything else (ext::, file://, an option) is refused with a sentence.
Status checkRemoteAddress(std::string_view address);

// The arguments of a clone or fetch of an address from outside: checked by
// checkRemoteAddress and put after "--", so it can never act as an option.
Result<std::vector<std::string>> cloneArgs(std::string_view address, const std::string& dir,
                                           std::vector<std::string> options = {});
Result<std::vector<std::string>> fetchArgs(std::string_view address, std::vector<std::string> refspecs,
                                           std::vector<std::string> options = {});

// Removes user names and passwords from the addresses in `text`.
std::string stripCredentials(std::string_view text);
// The short reason for people: git's last line, credentials cut out.
std::string gitSays(const GitError& err);
std::string gitSays(const Error& err);
std::string gitSays(const Failure& f);
// The sister that prefers git's first fatal line.
std::string gitReason(const GitError& err);
std::string gitReason(const Error& err);
std::string gitReason(const Failure& f);

}  // namespace varnel::git
