// Plan limits: how much of each agent login's plan is used up, read on a
// schedule that stretches while nothing changes, read only when the last
// try is old enough, paused after failures and after the vendor's
// "slow down", and kept per login in a Store that app instances share.
// Also spends a banked reset when the person asks for one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/claude/plan_api.h"
#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"
#include "internal/limits/store.h"
#include "internal/link/request.h"

namespace varnel::limits {

// What the hub shows for one login.
struct LimitReading {
  std::string provider;
  std::string account;
  std::string email;
  std::string org;
  std::vector<agent::UsageLimit> limits;
  std::optional<agent::PlanExtras> extras;
  WallTime at;
  std::string error;
  std::string resets_note;
  bool resettable = false;
  WallTime resets_read_at;
  WallTime paused_until;
  WallTime resets_paused_until;
  friend bool operator==(const LimitReading&, const LimitReading&) = default;
};
VARNEL_RECORD(LimitReading, FIELD(provider), FIELD_OMIT(account), FIELD_OMIT(email), FIELD_OMIT(org),
              FIELD_OMIT(limits), FIELD(extras), FIELD(at), FIELD_OMIT(error), FIELD_OMIT(resets_note),
              FIELD_OMIT(resettable), FIELD_OMIT(resets_read_at), FIELD_OMIT(paused_until),
              FIELD_OMIT(resets_paused_until));

// The data of the "limits" frame and the answer of limits_read.
struct Limits {
  std::vector<LimitReading> readings;
};
VARNEL_RECORD(Limits, FIELD(readings));

struct LimitsAsk {
  std::string provider;
  std::string account;
};
VARNEL_RECORD(LimitsAsk, FIELD_OMIT(provider), FIELD_OMIT(account));

struct LimitsResetAsk {
  std::string provider;
  std::string account;
  std::string key;
};
VARNEL_RECORD(LimitsResetAsk, FIELD(provider), FIELD_OMIT(account), FIELD(key));

struct LimitsResetDone {
  std::string outcome;
  std::optional<LimitReading> reading;
};
VARNEL_RECORD(LimitsResetDone, FIELD(outcome), FIELD(reading));

// Why a login is read: the loop, a person's limits_read, right after a
// spent reset.
enum class Why { kLoop, kAsked, kReset };

// One login to read.
struct Target {
  std::string provider;
  std::string account;
  friend bool operator==(const Target&, const Target&) = default;
};

// A login as its program resolves it.
struct Login {
  std::string provider;
  std::string account;
  std::string executable;  // "" for the provider's name
  std::string config_dir;
  // The folder that names the login in the store's key.
  std::string key_folder;
};

// One plan reading of a login.
struct PlanRead {
  std::vector<agent::UsageLimit> limits;
  std::optional<agent::PlanExtras> extras;
  std::string email;
};

// The device's logins and their vendors. Errors carry sentences for people.
class Readers {
 public:
  virtual ~Readers() = default;
  virtual std::vector<Target> Targets(const Context& ctx) = 0;
  // The login of provider and account; the program's error when it cannot
  // be resolved.
  virtual Result<Login> Resolve(const std::string& provider, const std::string& account) = 0;
  virtual Result<PlanRead> ReadPlan(const Context& ctx, const Login& login) = 0;
  // A Claude login's e-mail ("" when unknown) and organisation id.
  virtual std::pair<std::string, std::string> EmailOrg(const Login& login) = 0;
  // A Claude login's banked resets.
  virtual Result<agent::claude::Grants> ResetGrants(const Context& ctx, const Login& login) = 0;
  // Spends a Claude grant; the vendor's outcome word.
  virtual Result<std::string> SpendClaude(const Context& ctx, const Login& login, const std::string& grant,
                                          const std::string& key) = 0;
  // Spends a Codex reset; the outcome word.
  virtual Result<std::string> SpendCodex(const Context& ctx, const Login& login, const std::string& key) = 0;
};

// "This Varnel build does not read this device's logins. Start it with
// VARNEL_READ_LOGINS=1 to let it."
extern const char kLimitsOff[];
// "Banked resets are read by the Varnel app on the device."
extern const char kResetsOnDevice[];

struct ServiceOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<Readers> readers;
  const Clock* clock = nullptr;  // the real clock when null
  // A uniform draw from [0, 1] for jitter; unset: the system's generator.
  std::function<double()> random;
  // The loop's pace; 0: 5 min; below zero: no loop.
  Duration every{0};
  // Limits off: both requests are refused.
  bool no_limits = false;
  // Sends a "limits" frame to the hub.
  std::function<void(const Limits&)> emit;
};

// The pause after the n-th failure: base doubled n − 1 times up to max,
// plus a jitter of up to a tenth of it.
Duration Backoff(int n, Duration base, Duration max, double jitter);
// The pause after a vendor slow-down: its Retry-After clamped to 30 s … 2 h,
// else Backoff(n, 5 min, 60 min).
Duration SlowDownPause(const Error& err, int n, double jitter);
// What the loop compares between passes.
std::string Signature(const std::vector<LimitReading>& readings);

class Service {
 public:
  static constexpr Duration kRequestLimit = seconds(90);

  explicit Service(ServiceOptions options);

  // Reads passes until ctx ends; returns at once when the loop is off.
  void Loop(const Context& ctx);
  // One pass over all logins, shared by concurrent callers; emits "limits".
  std::vector<LimitReading> ReadLimits(const Context& ctx, Why why);
  // One login, under the store's lock for it.
  LimitReading ReadOne(const Context& ctx, const std::string& provider, const std::string& account, Why why);

  // The handlers of limits_read and limits_reset.
  link::Response Read(const Context& ctx, const link::Request& req);
  link::Response Reset(const Context& ctx, const link::Request& req);

  // How many callers wait for the pass in flight.
  size_t Waiters();

 private:
  double jitter() const;
  Duration planInterval(Why why) const;
  void readDue(const Context& ctx, Entry& e, const Login& login, Why why);
  LimitReading shown(const Entry& e, const std::string& provider, const std::string& account) const;
  Result<std::string> spendReset(const Context& ctx, const LimitsResetAsk& ask);
  void slowedDown(const Context& ctx, const Login& login, const Error& err);
  void keepReading(const LimitReading& r);
  Status takeResets(const Context& ctx);
  void giveResets();

  ServiceOptions o_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<LimitReading> readings_ VARNEL_GUARDED_BY(mu_);
  // The pass in flight, counted so that a waiter sees its own pass end.
  bool reading_ VARNEL_GUARDED_BY(mu_) = false;
  uint64_t passes_ VARNEL_GUARDED_BY(mu_) = 0;
  size_t waiters_ VARNEL_GUARDED_BY(mu_) = 0;
  bool resetting_ VARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace varnel::limits
