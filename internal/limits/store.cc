/*
 * Runs a change on one login's record while holding that login's key, so that concurrent readers
 * take turns. MemStore keeps the records in a map; FileStore keeps them as JSON files in a folder
 * that processes share, and takes a lock within the process before the one on the file. When a
 * write fails, FileStore carries the record in memory until the file's content differs from what
 * it last saw.
 */
#include "internal/limits/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/wait.h"

namespace varnel::limits {

namespace fs = std::filesystem;

const Error kErrLoginHeld =
    Error::Sentinel("Another Varnel app on this device is reading this login; try again in a moment.");

// mu_ covers just the lookup, and fn runs with no mutex held, only the held flag, so other keys go
// on and a waiter can leave when its context ends. fn must not ask for the same key again: it
// would wait for itself.
Status KeyLocks::With(const Context& ctx, const std::string& key, const std::function<Status()>& fn) {
  std::shared_ptr<Lock> lock;
  {
    MutexLock l(mu_);
    std::shared_ptr<Lock>& slot = locks_[key];
    if (!slot) slot = std::make_shared<Lock>();
    lock = slot;
  }
  {
    MutexLock l(lock->mu);
    // No limit of its own: the key's holder may be in a plan read, which
    // has its own; the caller's context still ends the wait.
    Status waited = CondWait(ctx, l, lock->cv, [&]() VARNEL_REQUIRES(lock->mu) { return !lock->held; });
    if (!waited) return Fail(kErrLoginHeld);
    lock->held = true;
  }
  Status st = fn();
  {
    MutexLock l(lock->mu);
    lock->held = false;
  }
  lock->cv.notify_one();
  return st;
}

// change works on a copy outside mu_, so a slow read does not block other keys. The key's lock
// keeps two changes from overwriting each other.
Status MemStore::With(const Context& ctx, const std::string& key, const Change& change) {
  return locks_.With(ctx, key, [&]() -> Status {
    Entry entry;
    {
      MutexLock l(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) entry = it->second;
    }
    change(entry);
    MutexLock l(mu_);
    entries_[key] = std::move(entry);
    return OkStatus();
  });
}

Result<std::shared_ptr<FileStore>> FileStore::Open(const std::string& dir, const Clock* clock,
                                                   std::shared_ptr<Logger> log) {
  TRY(MakeDirs(dir, 0700));
  if (clock == nullptr) clock = &RealClock();
  if (!log) log = Logger::Default();
  return std::shared_ptr<FileStore>(new FileStore(dir, clock, std::move(log)));
}

// Threads of this process queue on the local lock, so only one of them at a time polls the file
// lock, and the kLockWait limit starts after that queue.
Status FileStore::With(const Context& ctx, const std::string& key, const Change& change) {
  return local_.With(ctx, key, [&] { return locked(ctx, key, change); });
}

namespace {

// Whether the exclusive lock was taken without waiting; another holder is
// no error.
Result<bool> tryLock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return Failf("the limits lock could not be taken: {}", std::strerror(errno));
}

void unlock(int fd) { (void)::flock(fd, LOCK_UN); }  // closing releases it anyway

}  // namespace

Status FileStore::locked(const Context& ctx, const std::string& key, const Change& change) {
  const MonoTime until = clock_->Now() + kLockWait;
  const std::string base = (fs::path(dir_) / key).string();
  // A file of its own, because the atomic write replaces the .json and a lock on the replaced file
  // would no longer keep others out.
  UniqueFd fd(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return Failf("the limits lock file could not be opened: {}", std::strerror(errno));
  for (;;) {
    bool got = TRY(tryLock(fd.get()));
    if (got) break;
    const MonoTime now = clock_->Now();
    if (now >= until || ctx.Done()) return Fail(kErrLoginHeld);
    // The last sleep is cut to the deadline, which leaves one more try right at it.
    if (!clock_->SleepUntil(ctx, std::min(now + kLockPoll, until))) return Fail(kErrLoginHeld);
  }
  const std::string path = base + ".json";
  Result<std::string> raw = ReadFile(path, 1 << 20);
  std::optional<std::string> file;
  if (raw) file = *raw;
  Entry entry;
  bool kept = false;
  {
    MutexLock l(mu_);
    if (auto it = unwritten_.find(key); it != unwritten_.end()) {
      // The file is as this process found it when its write failed: the
      // record kept since holds the newer pauses and tries.
      if (it->second.file == file) {
        entry = it->second.entry;
        kept = true;
      } else {
        // Another process has written since, so its record wins over the one kept here.
        unwritten_.erase(it);
      }
    }
  }
  if (!kept && file) {
    if (Result<Entry> read = DecodeJson<Entry>(*file)) entry = std::move(*read);
  }
  change(entry);
  Status written = [&]() -> Status {
    std::string text = TRY(TryEncodeJson(entry));
    return WriteFileAtomic(path, text,
                           WriteOptions{.mode = 0600, .temp_prefix = key + ".", .temp_suffix = ".tmp"});
  }();
  {
    MutexLock l(mu_);
    if (written) {
      unwritten_.erase(key);
    } else {
      unwritten_[key] = Unwritten{entry, file};
    }
  }
  if (!written) {
    log_->Warn("runner: a limits record could not be written",
               {{"key", key}, {"err", written.error().message()}});
  }
  unlock(fd.get());
  // Success even if the write failed: the change has run, and its result is kept for the next
  // call.
  return OkStatus();
}

namespace {

// The folder without doubled or trailing separators and "." or ".." parts.
std::string cleanPath(const std::string& p) {
  // Works on the text alone, without following links: "/a/b/../c/" becomes "/a/c".
  if (p.empty()) return ".";
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

// The zero byte marks where the provider ends, so different pairs cannot run together into the
// same data. Hashing keeps slashes out of the file name.
std::string ShareKey(const std::string& provider, const std::string& folder) {
  std::string data = provider;
  data.push_back('\0');
  data += cleanPath(folder);
  return provider + "-" + Sha256Hex(data).substr(0, 16);
}

// A share that is set wins unchanged. Otherwise a relative XDG_CACHE_HOME is ignored, and
// HOME=/home/u gives /home/u/.cache/Varnel/limits. Empty when no base folder is known.
std::string DefaultLimitsShare(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto get = [&](const std::string& name) { return getenv(name).value_or(""); };
  if (std::string share = get("VARNEL_LIMITS_SHARE"); !share.empty()) return share;
  std::string cache;
#ifdef __APPLE__
  if (std::string home = get("HOME"); !home.empty()) cache = home + "/Library/Caches";
#else
  cache = get("XDG_CACHE_HOME");
  if (cache.empty() || cache.front() != '/') {
    std::string home = get("HOME");
    cache = home.empty() ? "" : home + "/.cache";
  }
#endif
  if (cache.empty()) return "";
  return (fs::path(cache) / "Varnel" / "limits").string();
}

}  // namespace varnel::limits
