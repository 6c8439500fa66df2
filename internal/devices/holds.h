// Who uses each device. Any number of parties may watch a device; one at a
// time may use it. The use control keeps one hold per device, lets idle
// holds lapse, makes an agent give way while its own person touches the
// device, allows a take-over only with the panel's confirmation, and lets
// the computer's owner end a person's use and bar them for ten minutes,
// across restarts through devices-ended.json.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/devices/changes.h"
#include "internal/link/devices.h"

namespace varnel::devices {

inline constexpr std::string_view kErrBlocked =
    "devices: the computer's owner ended your use of this device; ask them before using it again";
inline constexpr std::string_view kErrPersonUsing =
    "devices: the person is using this device now; try again in a moment";
inline constexpr std::string_view kErrConfirm =
    "devices: taking a device over needs the confirmation the panel asks for";

// The identity of the error of a device held by someone else, for Is().
extern const Error kErrInUse;

// Whoever asks to use or watch a device.
struct party {
  std::string userID;
  std::string name;
  // The person behind it when that is not the account itself.
  std::string person;
  // For an agent: its session and the session's title.
  std::string session;
  std::string sessionTitle;
  bool agent = false;
  // The computer's own window acts.
  bool local = false;
  // The live viewer through which a person acts; 0 elsewhere.
  int64_t conn = 0;
  // The computers the party's grant was passed on through.
  std::vector<std::string> via;

  std::string personKey() const { return person.empty() ? userID : person; }
  // "a:<person key>:<session>" for an agent, "p:<person key>" for a person.
  std::string key() const;
};

// The present use of one device.
struct hold {
  party p;
  WallTime since;
  // The holder's last take or touch.
  WallTime last;
  // The last touch by the person whose person key the hold carries.
  WallTime personAt;
  // The holder booted the device through the device host.
  bool booted = false;

  // The party key, "|" and since as RFC 3339 with nanoseconds.
  std::string key() const;
};

// A device held by someone else; its text names the holder.
struct InUseError {
  link::DeviceHolder Holder;
  Error err() const;
};

// One row of devices-ended.json.
struct endedBlock {
  std::string device;
  std::string person;
  std::chrono::system_clock::time_point until;
};
VARNEL_RECORD(endedBlock, FIELD(device), FIELD(person), FIELD(until));

class control {
 public:
  static constexpr Duration kIdle = seconds(180);
  static constexpr Duration kYield = seconds(2);
  static constexpr Duration kAgentPoll = milliseconds(200);
  static constexpr Duration kAgentWait = seconds(15);
  static constexpr Duration kBlockFor = seconds(600);

  explicit control(const Clock& clock = RealClock()) : clock_(clock) {}

  // A person's take, or with `takeOver` a confirmed one. A device held by
  // another party fails with an error that Is kErrInUse; its holder is put
  // in `inUse` when given.
  Status take(const std::string& device, bool takeOver, const party& p, InUseError* inUse = nullptr)
      VARNEL_EXCLUDES(mu_);
  // An agent's take: it waits (polling every 200 ms, up to 15 s) while its
  // own person touched the device within the last 2 s.
  Status takeAgent(const Context& ctx, const std::string& device, const party& p, InUseError* inUse = nullptr)
      VARNEL_EXCLUDES(mu_);
  // A take-over confirmed for the hold named by `expected` (a hold key).
  Status takeIf(const std::string& device, const std::string& expected, const party& p,
                InUseError* inUse = nullptr) VARNEL_EXCLUDES(mu_);
  // Gives the party's hold back; its booted flag.
  bool release(const std::string& device, const party& p) VARNEL_EXCLUDES(mu_);
  // Gives back every hold of the party through its viewer (same key and conn).
  void releaseAll(const party& p) VARNEL_EXCLUDES(mu_);
  std::string holdKey(const std::string& device) VARNEL_EXCLUDES(mu_);
  // Ends a person's use (the holder's when `person` is empty) and bars them
  // for 10 minutes unless they are the owner; the person key ended (empty:
  // nobody) and the removed holder's name.
  std::pair<std::string, std::string> end(const std::string& device, const std::string& person,
                                          const std::string& ownerID) VARNEL_EXCLUDES(mu_);
  // Frees the non-local holds passed on through `computer`, of `device` or
  // of every device when empty; the devices freed.
  std::vector<std::string> endVia(const std::string& computer, const std::string& device)
      VARNEL_EXCLUDES(mu_);
  bool isBlocked(const std::string& device, const std::string& personKey) VARNEL_EXCLUDES(mu_);
  void markBooted(const std::string& device, const party& p) VARNEL_EXCLUDES(mu_);
  std::optional<link::DeviceHolder> holder(const std::string& device) VARNEL_EXCLUDES(mu_);
  // As holder, with the session hidden unless the holder is `personKey`.
  std::optional<link::DeviceHolder> holderFor(const std::string& device, const std::string& personKey)
      VARNEL_EXCLUDES(mu_);
  std::map<std::string, link::DeviceHolder> all() VARNEL_EXCLUDES(mu_);
  // Each device held by anyone but the computer's own window, with who
  // holds it ("<name>'s agent" for an agent).
  std::vector<std::pair<std::string, std::string>> heldElsewhere() VARNEL_EXCLUDES(mu_);
  std::pair<std::shared_ptr<Signal>, std::function<void()>> changes() { return notify_.subscribe(); }
  // Loads the blocks in force from `path` and rewrites it pruned.
  void loadEnded(const std::string& path) VARNEL_EXCLUDES(mu_);

  // Lock order: mu_ is never held together with the manager's lock; the
  // notifier's lock is a leaf under it.
 private:
  WallTime now() const { return clock_.Wall(); }
  hold* currentLocked(const std::string& device) VARNEL_REQUIRES(mu_);
  Status takeLocked(const std::string& device, bool takeOver, const party& p, InUseError* inUse)
      VARNEL_REQUIRES(mu_);
  bool blockedLocked(const std::string& device, const std::string& personKey) VARNEL_REQUIRES(mu_);
  // Writes the rows in force; not when `current`, the file's text, already
  // holds them.
  void saveLocked(const std::string* current = nullptr) VARNEL_REQUIRES(mu_);
  void changedLocked() VARNEL_REQUIRES(mu_) { notify_.signal(); }

  const Clock& clock_;
  Mutex mu_;
  std::map<std::string, hold> holds_ VARNEL_GUARDED_BY(mu_);
  // Keyed by device id, a NUL byte and the person key.
  std::map<std::string, WallTime> blocked_ VARNEL_GUARDED_BY(mu_);
  std::string endedPath_ VARNEL_GUARDED_BY(mu_);
  notifier notify_;
};

// The DeviceHolder of a hold, sessions shown.
link::DeviceHolder holderOf(const hold& h);

}  // namespace varnel::devices
