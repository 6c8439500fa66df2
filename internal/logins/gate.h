// The login gate: whether this process may read the device's own agent
// logins (keychain items and credential files) at all, decided once per
// runner start, and the confinement of reads to the scratch homes of a
// process that runs with a home folder of its own. The agent adapters and
// the account, sign-in and limits code ask the gate before each read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/process.h"

namespace varnel::logins {

// "This Varnel build does not read this device's logins. Start it with
// VARNEL_READ_LOGINS=1 to let it."
extern const Error kErrClosed;
// "This Varnel process runs with a scratch home, so it reads only logins
// kept there."
extern const Error kErrScratchHome;

inline constexpr std::string_view kDefaultSecurity = "/usr/bin/security";
inline constexpr Duration kSecurityLimit = seconds(10);
// The keychain tool's exit status for an item that does not exist.
inline constexpr int kItemMissing = 44;

// Runs the keychain tool with `args` (those after its path) to its end. A
// non-zero exit is not an error of the call: it is in the status.
using SecurityFunc = std::function<Result<RunOutput>(const Context&, const std::vector<std::string>&)>;

struct Config {
  // Reads the environment ("" when unset); the process environment when
  // not given.
  std::function<std::string(const std::string&)> getenv;
  bool dev = false;     // a development profile or test build
  std::string hub_url;  // "" when the computer is not paired
  // The person's real home; when empty, the account's home folder as the
  // system reports it.
  std::string real_home;
  std::shared_ptr<Logger> log;  // nothing is logged without one
  // Runs the keychain tool; when not given, security_path is run.
  SecurityFunc security;
  std::string security_path = std::string(kDefaultSecurity);
  // The limit of every run of the tool, on top of the caller's context.
  Duration security_limit = kSecurityLimit;
  const Clock* security_clock = nullptr;  // times the limit; the real clock when null
  std::function<Result<std::string>(const std::string&)> read_file;
};

struct Decision {
  bool open = false;
  bool forced = false;  // opened by VARNEL_READ_LOGINS
  std::string reason;   // why it is closed; "" when open
};

Decision Decide(const std::function<std::string(const std::string&)>& getenv, bool dev,
                std::string_view hub_url);

// True when the hub runs on this computer.
bool LocalHub(std::string_view hub_url);

class Gate {
 public:
  // Fills the defaults, decides once and logs the decision.
  static std::shared_ptr<const Gate> New(Config c);

  const Config& config() const { return c_; }
  bool open() const { return open_; }
  const std::string& reason() const { return reason_; }

  // A gate with a decision already taken; the defaults are filled in.
  Gate(Config c, Decision d);

 private:
  static Config withDefaults(Config c);

  // Constant after construction: a gate may be used from any worker.
  const Config c_;
  const bool open_;
  const std::string reason_;
};

// The operations take a gate that may be null: no gate at all reads nothing.

bool Open(const Gate* g);
// The reason; "no gate" for no gate at all.
std::string Why(const Gate* g);

// May the login at `place` (its folder; "" when it has none) be read by a
// program running with `env` (may be null)?
Status Check(const Gate* g, const EnvList* env, std::string_view place);

// The standard output of `find-generic-password -a <account> -w -s
// <service>`: the password and the tool's line end.
Result<std::string> KeychainSecret(const Gate* g, const Context& ctx, const EnvList* env,
                                   std::string_view place, const std::string& service,
                                   const std::string& account);

struct Presence {
  bool known = false;    // the answer is certain
  bool present = false;  // the item exists
};
// Whether the item exists: (true, true) found, (true, false) missing, and
// (false, false) when nothing is known (a closed gate, a place outside the
// scratch homes, any other failure).
Presence KeychainHas(const Gate* g, const Context& ctx, const EnvList* env, std::string_view place,
                     const std::string& service, const std::string& account);

// Reads the file at `path` only when `place` is not empty and the path lies
// within it.
Result<std::string> ReadSecretFile(const Gate* g, const EnvList* env, std::string_view place,
                                   const std::string& path);

// The scratch homes of a check: this process's HOME and the agent's when
// they are not the real home, and the secure-storage folders (exposed for
// tests).
std::vector<std::string> scratch(const Gate& g, const EnvList* env);

// A path made lexically clean with its symbolic links resolved (the parent
// when the path does not exist yet); "" stays "".
std::string clean(std::string_view path);
// True when `path` is `root` or lies under it.
bool within(std::string_view path, std::string_view root);

}  // namespace varnel::logins
