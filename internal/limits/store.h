// The per-login records of plan limits: the last reading, the tries,
// failures and pauses, the banked resets and the e-mail of each agent login.
// Each change of a record runs as one step under a lock for its login, so
// that one reader at a time reads a login and the next sees what it found.
// The folder store shares the records with every app instance on the
// computer through a lock file and a record file per login.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/event.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"

namespace varnel::limits {

// "Another Varnel app on this device is reading this login; try again in a
// moment."
extern const Error kErrLoginHeld;

// The last successful plan reading of a login.
struct Reading {
  std::vector<agent::UsageLimit> limits;
  std::optional<agent::PlanExtras> extras;
  WallTime at;
};
VARNEL_RECORD(Reading, FIELD(limits), FIELD(extras), FIELD(at));

// A Claude login's banked resets as last read.
struct Grants {
  std::optional<agent::ResetCredits> credits;
  bool next = false;
  WallTime at;
};
VARNEL_RECORD(Grants, FIELD(credits), FIELD_OMIT(next), FIELD(at));

// One login's record.
struct Entry {
  std::optional<Reading> reading;
  WallTime tried;
  std::string error;
  int fails = 0;
  WallTime paused;
  std::optional<Grants> grants;
  WallTime grants_tried;
  int grants_fails = 0;
  WallTime grants_paused;
  std::string grants_note;
  std::string email;
  std::string org;
};
VARNEL_RECORD(Entry, FIELD(reading), FIELD(tried), FIELD_OMIT(error), FIELD_OMIT(fails), FIELD(paused),
              FIELD(grants), FIELD(grants_tried), FIELD_OMIT(grants_fails), FIELD(grants_paused),
              FIELD_OMIT(grants_note), FIELD_OMIT(email), FIELD_OMIT(org));

using Change = std::function<void(Entry&)>;

// The records by login key.
class Store {
 public:
  virtual ~Store() = default;
  // Runs `change` once on the key's record under the key's lock; the record
  // as changed stays. The function is not called when the lock cannot be
  // had (the context ended, or another holder kept it too long).
  virtual Status With(const Context& ctx, const std::string& key, const Change& change) = 0;
};

// One lock per key for the tasks of this process; a wait ends with its
// context.
class KeyLocks {
 public:
  // Runs `fn` with the key's lock held; kErrLoginHeld when ctx ends first.
  Status With(const Context& ctx, const std::string& key, const std::function<Status()>& fn);

 private:
  struct Lock {
    Mutex mu;
    std::condition_variable cv;
    bool held VARNEL_GUARDED_BY(mu) = false;
  };
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Lock>> locks_ VARNEL_GUARDED_BY(mu_);
};

// The records of one runner, in memory.
class MemStore : public Store {
 public:
  Status With(const Context& ctx, const std::string& key, const Change& change) override;

 private:
  KeyLocks locks_;
  Mutex mu_;
  std::map<std::string, Entry> entries_ VARNEL_GUARDED_BY(mu_);
};

// The records in a folder every app instance shares: "<key>.json" under an
// exclusive flock of "<key>.lock".
class FileStore : public Store {
 public:
  static constexpr Duration kLockWait = seconds(60);
  static constexpr Duration kLockPoll = milliseconds(100);

  // Creates the folder (0700) when missing.
  static Result<std::shared_ptr<FileStore>> Open(const std::string& dir, const Clock* clock,
                                                 std::shared_ptr<Logger> log);
  Status With(const Context& ctx, const std::string& key, const Change& change) override;

 private:
  FileStore(std::string dir, const Clock* clock, std::shared_ptr<Logger> log)
      : dir_(std::move(dir)), clock_(clock), log_(std::move(log)) {}
  Status locked(const Context& ctx, const std::string& key, const Change& change);

  // A record this process could not write, kept for its next call while
  // the file still reads as it did (nullopt: it could not be read).
  struct Unwritten {
    Entry entry;
    std::optional<std::string> file;
  };

  std::string dir_;
  const Clock* clock_;
  std::shared_ptr<Logger> log_;
  KeyLocks local_;
  Mutex mu_;
  std::map<std::string, Unwritten> unwritten_ VARNEL_GUARDED_BY(mu_);
};

// The key of a login: the provider, "-", and 16 hex digits of SHA-256 over
// the provider, a zero byte and the cleaned folder.
std::string ShareKey(const std::string& provider, const std::string& folder);

// The shared folder: VARNEL_LIMITS_SHARE when set and not empty, else
// "Varnel/limits" in the user's cache folder, else "".
std::string DefaultLimitsShare(const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace varnel::limits
