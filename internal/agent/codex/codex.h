// The Codex adapter: one `codex app-server` child per agent session, spoken
// to in JSON-RPC lines (without the "jsonrpc" member) on its standard input
// and output. Codex itself decides how far it may act; the adapter tells it
// an approval policy and a sandbox that follow the session's mode, passes
// what it asks on to the person and answers with the person's decision.
//
// Beside the sessions: the translation of the app-server's notifications
// into events (pure, kept apart so that it is tested on its own), and the
// one-off app-servers that read a login's plan limits and spend a reset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/logins/gate.h"

namespace varnel::agent::codex {

// The adapter, registered as "codex". It offers no steering ability of the
// runner's kind, so the runner announces none for Codex; its sessions still
// take Steer.
class Runner : public agent::Runner {
 public:
  // How long a request waits for its answer; 60 s when zero.
  Duration AnswerWait{};
  // Times the waits above and the close grace; the real clock when null.
  const Clock* clock = nullptr;

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const StartOptions& opts) override;
};

inline constexpr Duration kAnswerWait = seconds(60);

// The approval policy, the sandbox as thread requests take it, and the
// sandbox policy type as turn requests take it, for one mode.
struct Policy {
  std::string approval;
  std::string sandbox;
  std::string sandbox_type;
};
// Fails with "codex: unknown mode %q" for a mode the table lacks.
Result<Policy> policyFor(std::string_view mode);

// The environment of any Codex child: the API key and endpoint variables
// removed, and with a home folder CODEX_HOME pointing at it.
EnvList Env(EnvList env, const std::string& home);

// A command as Codex reports it, as one text: a string unchanged, a list
// of strings joined with spaces, else the raw JSON text itself.
std::string commandText(std::string_view raw);

// ---- translation ----

struct rateWindow {
  double usedPercent = 0;
  std::optional<std::int64_t> resetsAt;  // seconds since 1970
  std::optional<std::int64_t> windowDurationMins;
};
VARNEL_RECORD(rateWindow, FIELD(usedPercent), FIELD(resetsAt), FIELD(windowDurationMins));

struct rateSnapshot {
  std::optional<rateWindow> primary;
  std::optional<rateWindow> secondary;
  std::optional<std::string> rateLimitReachedType;
};
VARNEL_RECORD(rateSnapshot, FIELD(primary), FIELD(secondary), FIELD(rateLimitReachedType));

// "five_hour", "seven_day" or "window_%dm".
std::string windowName(std::int64_t minutes);

// The events of one notification; often none. `params` is its JSON text.
std::vector<Event> Parse(std::string_view method, std::string_view params, WallTime at);
// A plan update as one finished call of the plan tool; none or two events.
std::vector<Event> planEvents(std::string_view params, WallTime at);
// The answer to the after-turn limits request; none or one event.
std::vector<Event> limitsAnswer(std::string_view result, WallTime at);
// The usage limits of a snapshot's windows: primary, then secondary.
std::vector<UsageLimit> planLimits(const rateSnapshot& snapshot);
// The banked resets; none when nothing is available.
std::optional<ResetCredits> resetCreditsOf(std::string_view raw);

// ---- plan reads and resets ----

// The sentences for people, compared by identity in PlanError.
extern const Error kErrNotSignedIn;  // "Codex is not signed in on this device."
extern const Error kErrAPIKey;       // "Codex is signed in with an API key here: it has no plan limits."
extern const Error kErrNoUsage;      // "Codex did not answer the usage request."
extern const Error kErrNoReset;      // "Codex could not spend the reset."

// How long a one-off app-server may live.
inline constexpr Duration kPlanLimit = seconds(25);

// What a one-off run may be given besides its login; tests shorten the
// limit.
struct OneOff {
  Duration limit = kPlanLimit;
  const Clock* clock = nullptr;  // the real clock when null
};

// What a plan read got as far as it went, and why it stopped.
struct PlanRead {
  std::vector<UsageLimit> limits;
  std::optional<PlanExtras> extras;
  std::string email;
  std::optional<Error> err;
};

// An empty program means "codex", an absent environment the process's own,
// an empty home the default of Place.
PlanRead ReadPlan(const Context& ctx, const logins::Gate* gate, const std::string& program,
                  const std::string& home, const std::optional<EnvList>& env, const OneOff& run = {});
// Spends one reset credit; the outcome is "reset", "no_credit",
// "nothing_to_reset", "already_redeemed" or "unconfirmed".
Result<std::string> Reset(const Context& ctx, const logins::Gate* gate, const std::string& program,
                          const std::string& home, const std::optional<EnvList>& env, const std::string& key,
                          const OneOff& run = {});
// The sentence for the person; "" for no error.
std::string PlanError(const std::optional<Error>& err);
// The login's Codex home folder: the given one, else the environment's
// CODEX_HOME, else ".codex" in its HOME (or the user's home).
std::string Place(const std::optional<EnvList>& env, const std::string& home);

}  // namespace varnel::agent::codex
