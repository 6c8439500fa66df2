// The Claude plan web API: the banked resets of a Claude login, listed and
// spent with the login's OAuth token. The token is read from the login's
// keychain item through the logins gate; it goes only into the request's
// Authorization header and never into an error, a log line or an answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/claude/login.h"
#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net {
class HttpClient;
}
namespace varnel::logins {
class Gate;
}

namespace varnel::agent::claude {

// The fixed answers callers recognise by identity.
extern const Error kErrReadsSlowDown;    // "Claude asked Varnel to slow down its reads."
extern const Error kErrResetsSlowDown;   // "Claude is limiting resets right now. Try again soon."
extern const Error kErrSignInAgain;      // "Sign in to Claude again on this device to spend resets."
extern const Error kErrCoolingDown;      // "Claude's resets are cooling down. Try again later."
extern const Error kErrResetFailed;      // "Claude could not spend the reset. If you are still limited ..."
extern const Error kErrLoginUnreadable;  // "Varnel could not read this Claude login on the device, ..."
extern const Error kErrNeedsRefresh;     // "This Claude login needs refreshing: ..."

// The vendor's public API endpoint, used when PlanAPI::Base is empty.
inline constexpr std::string_view kDefaultPlanBase = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultPlanVersion = "2.1.332";
inline constexpr Duration kGrantsLimit = seconds(10);
inline constexpr Duration kResetLimit = seconds(25);

// The wait a slow-down answer asked for (zero when it named none); nullopt
// when the error is not a slow-down.
std::optional<Duration> SlowDownWait(const Error& err);
// A slow-down error: its text is that of `is`, it matches `is`, and it
// carries the wait.
Error slowDown(const Error& is, Duration wait);

struct Grants {
  std::optional<ResetCredits> Credits;
  std::string Next;  // the grant to spend next; "" for none
};

using TokenFunc = std::function<Result<std::string>(const Context&, const Login&)>;

// The settings of the web API; every field may be empty.
struct PlanAPI {
  std::string Base;                               // kDefaultPlanBase when empty
  std::shared_ptr<const net::HttpClient> Client;  // a shared default client when null
  TokenFunc Token;                                // ReadToken with Gate when unset
  std::shared_ptr<const logins::Gate> Gate;       // no gate refuses every read
  std::string Version;                            // kDefaultPlanVersion when empty
  const Clock* clock = nullptr;                   // times "now" and the limits; the real clock when null

  Result<Grants> ResetGrants(const Context& ctx, const Login& login) const;
  // One of "reset", "no_credit", "nothing_to_reset", "unconfirmed",
  // "already_redeemed".
  Result<std::string> Reset(const Context& ctx, const Login& login, const std::string& grant_id,
                            const std::string& request_id) const;
};

// The login's access token from its keychain item.
Result<std::string> ReadToken(const Context& ctx, const logins::Gate* gate, const Login& login,
                              const Clock& clock = RealClock());
// The token of a keychain secret, refused when it expires within 60 s.
Result<std::string> tokenOf(std::string_view secret, WallTime now);
// The grants of a usage answer's raw `cedar_ember`.
Grants grantsOf(std::string_view cedar_ember, WallTime now);
// The wait of a 429 answer's Retry-After value.
Duration retryAfterOf(std::string_view retry_after, WallTime now);
// The organisation of the login's account file.
Result<std::string> organizationOf(const Login& login);

}  // namespace varnel::agent::claude
