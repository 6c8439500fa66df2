// Checkout locks with a bounded wait, reservations and who uses a checkout.
#include <fmt/format.h>

#include "internal/git/locks.h"
#include "internal/gitwork/git_work.h"

namespace varnel::runner {

namespace {

// The limit holds for one lock, not for a whole start: holdCheckouts with three busy checkouts can
// wait close to 30 seconds in all.
constexpr Duration kBusyWait = seconds(10);
constexpr std::string_view kStoppedWaiting =
    "Stopped while waiting for the repository, which another session was using.";
constexpr std::string_view kBusy =
    "The repository is busy: another session is starting, making a worktree or running git there. Try again in a "
    "moment.";
constexpr std::string_view kInUse =
    "Another session works in {} (session {}). Switch branches when it is done.";

}  // namespace

// The text takes the folder first and the other session's id second.
Error inUse(const std::string& folder, const std::string& other_thread) {
  return Errorf(fmt::runtime(kInUse), folder, other_thread);
}

Result<git::Release> lockBusyIn(git::CopyLocks& locks, const Context& ctx, const std::string& folder,
                                const Clock& clock) {
  ScopedContext limited(WithTimeout(ctx, kBusyWait, clock));
  Result<git::Release> held = locks.lockCtx(limited, folder);
  if (held) return held;
  // The time limit ends only the inner context. If the caller's own context is done as well, the
  // session was stopped; otherwise the wait ran out or the lock failed.
  if (ctx.Done()) return Fail(Error(std::string(kStoppedWaiting)));
  return Fail(Error(std::string(kBusy)));
}

Result<git::Release> GitWork::lockBusy(const Context& ctx, const std::string& folder) {
  return lockBusyIn(*git_, ctx, folder, clock());
}

// Claims the checkouts for a starting session: folders become keys, the keys are put in order, all
// are locked, then reserved. It is all or nothing: when one lock is refused, those already taken
// are given back and no reservation is made.
Status GitWork::holdCheckouts(const Context& ctx, const std::string& thread_id,
                              const std::vector<std::string>& clones) {
  std::vector<std::string> keys;
  for (const std::string& c : clones) keys.push_back(git::checkoutKey(c));
  keys = git::lockOrder(std::move(keys));
  // Taken in one order by everyone, so two starts never wait crosswise; the
  // locks last only across the check, the reservation lasts the start.
  std::vector<git::Release> held;
  // Both ways out call this, so no lock outlives the call.
  auto letGo = [&held] {
    for (git::Release& r : held) r();
  };
  for (const std::string& k : keys) {
    Result<git::Release> r = lockBusy(ctx, k);
    if (!r) {
      letGo();
      return Fail(r.error());
    }
    held.push_back(std::move(*r));
  }
  // Must come before the locks are let go; in a gap between the two, another start could take the
  // lock and find no reservation.
  reserve(thread_id, keys);
  letGo();
  return OkStatus();
}

// Only the clone folder of each place counts here.
Status GitWork::holdCheckouts(const Context& ctx, const std::string& thread_id,
                              const std::vector<GitPlace>& places) {
  std::vector<std::string> clones;
  for (const GitPlace& p : places) clones.push_back(p.clone);
  return holdCheckouts(ctx, thread_id, clones);
}

// Keys are added to those the thread already has, so several calls add up until release drops them
// together.
void GitWork::reserve(const std::string& thread_id, const std::vector<std::string>& keys) {
  MutexLock lock(mu_);
  std::vector<std::string>& list = reserved_[thread_id];
  list.insert(list.end(), keys.begin(), keys.end());
}

// Erasing an unknown thread does nothing, so a second call does no harm.
void GitWork::release(const std::string& thread_id) {
  MutexLock lock(mu_);
  reserved_.erase(thread_id);
}

// Finds another session that claims or may write to the folder's checkout, and returns its id, or
// an empty string when there is none. Reservations are looked at before live sessions, so a
// starting session is named first.
std::string GitWork::usedBy(const std::string& thread_id, const std::string& folder) {
  const std::string key = git::checkoutKey(folder);
  std::map<std::string, std::vector<std::string>> reserved;
  {
    MutexLock lock(mu_);
    // The answer rests on this copy; a reservation made afterwards is not seen.
    reserved = reserved_;
  }
  // A session never stands in its own way.
  reserved.erase(thread_id);
  // Every git run below happens outside the main lock.
  for (const auto& [other, keys] : reserved) {
    for (const std::string& k : keys) {
      // reserve stores its strings as given, so they are turned into keys again before the
      // comparison.
      if (!k.empty() && git::checkoutKey(k) == key) return other;
    }
  }
  // Live sessions that have not ended and may write: their folder and
  // every repository folder of their saved project session.
  if (p_.Sessions) {
    const std::vector<std::string> alive = p_.Sessions->alive();
    const std::map<std::string, std::string> dirs = p_.Sessions->workDirs();
    for (const std::string& other : alive) {
      if (other == thread_id || host_.isReadOnly(other)) continue;
      std::vector<std::string> folders;
      // One session can touch several checkouts, so its folders are gathered from three sources.
      // Duplicates only cost another comparison.
      if (auto d = dirs.find(other); d != dirs.end()) folders.push_back(d->second);
      for (const auto& [name, dir] : p_.Sessions->repoDirs(other)) folders.push_back(dir);
      if (p_.StateStore) {
        if (std::optional<ProjectSession> p = p_.StateStore->project(other); p && p->repos) {
          for (const auto& [name, dir] : *p->repos) folders.push_back(dir);
        }
      }
      for (const std::string& f : folders) {
        if (!f.empty() && git::checkoutKey(f) == key) return other;
      }
    }
  }
  return "";
}

}  // namespace varnel::runner
