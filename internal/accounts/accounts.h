// The agents' logins on this machine and the programs sessions run. Claude
// Code keeps each login in a configuration folder of its own and Codex in a
// home folder of its own; the hub calls each an account. The book finds
// them in the login home, keeps the folders the person added (in memory:
// the hub hands them back with every welcome), keeps the hub's provider
// runtimes, turns a provider and an account into the Program a run starts
// from, lists the accounts with their versions and sign-in states, answers
// the account and providers requests, and wraps the agent probe.
//
// The book stores no credentials: it points the agents' own programs at
// their folders and asks them whether they are signed in, through the login
// gate.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/accounts/agent_runs.h"
#include "internal/accounts/probe.h"
#include "internal/agent/contract.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/host/agents.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/host/wire.h"
#include "internal/link/accounts.h"
#include "internal/logins/gate.h"

namespace varnel::runner {

struct AccountSetup {
  std::string Name;  // the machine's name, in sentences
  std::string Home;  // the login home; "" for the user's home folder
  EnvList Env;       // the agents' environment; empty for this process's
  // The configured program of each provider.
  std::map<std::string, Program> Programs;
  std::shared_ptr<const logins::Gate> Gate;
  // The runner's adapters: Codex logins are listed only with a Codex
  // adapter, and the probe's answer says which agents take steering.
  std::map<std::string, std::shared_ptr<agent::Runner>> Agents;
  // The limit of each short run.
  Duration RunLimit = kShortRun;
  // Lists the accounts for requests; unset: the book's own listing.
  std::function<std::vector<Account>(const Context&)> Lister;
  // Probes the agents; unset: Probe over the configured programs, with
  // the hub's runtime applied for ACP agents.
  std::function<std::vector<Agent>(const Context&)> Probe;
  // What that default probe is given: the tools folder of registry copies
  // and the adapters' and installer's parts.
  std::string Tools;
  ProbeParts Parts;
};

// What of a session decides which login it resumes on.
struct SessionLogin {
  std::string provider;
  std::string account;
  std::string session_id;
  bool resume = false;
  std::string resume_from;
};

class AccountBook : public Programs {
 public:
  explicit AccountBook(AccountSetup setup);

  // The login home, resolved; fails when none is known.
  Result<std::string> home() const;
  // The agents' environment.
  EnvList env() const;

  // The hub's provider runtimes, replaced whole.
  void setRuntimes(const std::vector<ProviderRuntime>& list) VARNEL_EXCLUDES(mu_);
  std::vector<std::string> runtimeProviders() VARNEL_EXCLUDES(mu_);
  std::optional<ProviderRuntime> runtimeOf(const std::string& provider, const std::string& account)
      VARNEL_EXCLUDES(mu_);
  std::string expandHome(const std::string& path) const;
  Program withRuntime(Program p, const std::string& provider, const ProviderRuntime& rt) override;
  Program applyRuntime(Program p, const std::string& provider, const std::string& account);

  // The added login folders, as paths relative to the login home; each
  // setter answers whether the list changed.
  bool setAccountFolders(std::vector<std::string> list) VARNEL_EXCLUDES(mu_);
  std::vector<std::string> accountFolders() VARNEL_EXCLUDES(mu_);
  bool setAccountFoldersOf(const std::string& provider, std::vector<std::string> list) VARNEL_EXCLUDES(mu_);
  std::vector<std::string> accountFoldersOf(const std::string& provider) VARNEL_EXCLUDES(mu_);

  // The folder of an account id of Claude Code, of Codex.
  Result<std::string> accountDir(const std::string& id);
  Result<std::string> codexDir(const std::string& id);
  // The logins of a home folder, without their state: the default first.
  std::vector<Account> accountsFound(const std::string& home);
  std::vector<Account> codexFound(const std::string& home);
  // The logins with their versions and sign-in states.
  std::vector<Account> claudeAccounts(const Context& ctx);
  std::vector<Account> codexAccounts(const Context& ctx);
  std::vector<Account> accounts(const Context& ctx);
  // Adds a login folder as the person typed it; the error is a sentence.
  Result<std::string> addAccountFolder(const std::string& typed);
  Result<std::string> addLoginFolder(const std::string& provider, const std::string& typed, bool create);

  // The program of a provider and an account.
  Program program(const std::string& provider, const std::string& account) override;
  // A resumed Claude conversation with no account named runs on the login
  // that holds its transcript.
  Program resumeProgram(Program p, const std::string& provider, const std::string& account,
                        const std::string& session_id) override;
  Program resumeProgramFor(Program p, const SessionLogin& s);
  // The account a Claude Code session without one runs on; "" otherwise.
  std::string runsOn(const SessionLogin& s);
  std::string runsOn(const std::string& provider, const std::string& account, const std::string& session_id,
                     bool resume, const std::string& resume_from) override {
    return runsOn(SessionLogin{provider, account, session_id, resume, resume_from});
  }
  std::string accountRanOn(const Program& p);

  // The request handlers, given the request's data.
  Response accountsRequest(const Context& ctx, std::string_view data);
  Response sessionAccounts(std::string_view data);
  Response providersRequest(std::string_view data);

  // The probe's agents, with those that signed in here marked signed in.
  std::vector<Agent> probe(const Context& ctx) VARNEL_EXCLUDES(vmu_);
  void verifiedSignIn(const std::string& provider) VARNEL_EXCLUDES(vmu_);

 private:
  enum class Kind { kClaude, kCodex };
  Result<std::string> loginDir(Kind kind, const std::string& home, const std::string& id);
  std::vector<Account> found(Kind kind, const std::string& home);
  Result<std::string> addIn(const std::string& typed, const std::string& shown, const std::string& home);
  Program configured(const std::string& provider) const;
  Error noLogin(Kind kind, const std::string& id) const;
  std::vector<Account> listed(const Context& ctx);
  std::vector<Agent> defaultProbe(const Context& ctx);

  // Constant after construction.
  const AccountSetup s_;

  Mutex mu_;
  std::vector<std::string> added_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> added_codex_ VARNEL_GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, ProviderRuntime> runtimes_ VARNEL_GUARDED_BY(mu_);

  Mutex vmu_;  // the verified sign-ins only
  std::set<std::string> verified_ VARNEL_GUARDED_BY(vmu_);
};

// The account book's requests ("accounts", "accounts_add",
// "session_accounts", "providers") and what each welcome changes of it:
// the hub's runtimes and added login folders, after which `lister` lists
// the accounts again for the hub.
class AccountRequests : public Module {
 public:
  AccountRequests(Host& host, std::shared_ptr<AccountBook> book,
                  std::function<std::vector<Account>(const Context&)> lister)
      : host_(host), book_(std::move(book)), lister_(std::move(lister)) {}
  std::string_view name() const override { return "accounts"; }
  Handlers handlers() override;
  void welcomed(const Context& conn, const Welcome& welcome) override;

 private:
  Host& host_;
  const std::shared_ptr<AccountBook> book_;
  const std::function<std::vector<Account>(const Context&)> lister_;
};

}  // namespace varnel::runner
