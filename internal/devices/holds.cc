/*
 * Keeps who controls a device and decides whether the next party may have it. A hold lapses after
 * `kIdle` without use, which is noticed when `currentLocked` next looks at it, so most paths go
 * through that lookup. Holds and blocks share `mu_`: the public methods lock it, and the `Locked`
 * ones expect it held. Ending another person's control also blocks them from that device for a
 * time, and these blocks are written to a file so that they outlive the process.
 */
#include "internal/devices/holds.h"

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace varnel::devices {
namespace {

constexpr size_t kEndedFileLimit = 4 << 20;

// The NUL keeps pairs apart that would otherwise join to the same text, such as "a" with "bc" and
// "ab" with "c". `saveLocked` splits the key at the first NUL, so a device id must not contain
// one.
std::string blockKey(std::string_view device, std::string_view personKey) {
  std::string k(device);
  k.push_back('\0');
  k.append(personKey);
  return k;
}

// An agent's hold starts with an empty `personAt`, so the yield rule doesn't mistake the agent's
// own start for a person's touch.
hold newHold(const party& p, WallTime now) {
  return hold{.p = p, .since = now, .last = now, .personAt = p.agent ? WallTime{} : now, .booted = false};
}

}  // namespace

const Error kErrInUse = Error::Sentinel("devices: this device is in use");

// An agent is told apart by its session, so two sessions of one person are different parties. A
// person's key leaves out the connection, so a second connection of theirs counts as the same
// holder.
std::string party::key() const {
  if (agent) return "a:" + personKey() + ":" + session;
  return "p:" + personKey();
}

// Names one particular hold rather than just its party: the start time is part of it, so a hold
// that was released and taken again later by the same party no longer matches a key read earlier.
std::string hold::key() const {
  // The time as a JSON string writes it, without the quotes.
  std::string t;
  json_detail::AppendTime(t, since);
  return p.key() + "|" + t.substr(1, t.size() - 2);
}

// The cause is `kErrInUse`, so callers can test for that error whatever the holder's name makes of
// the message.
Error InUseError::err() const {
  std::string who = Holder.name;
  if (Holder.agent) {
    who = Holder.session_title.empty()
              ? "the agent of " + Holder.name + " (an agent session)"
              : "the agent of " + Holder.name + " (session “" + Holder.session_title + "”)";
  }
  return Error::WithCause(
      fmt::format(
          "devices: this device is in use by {}; you may watch it, or take it over from the Device panel",
          who),
      kErrInUse);
}

link::DeviceHolder holderOf(const hold& h) {
  return link::DeviceHolder{.user_id = h.p.userID,
                            .person = h.p.personKey(),
                            .name = h.p.name,
                            .session = h.p.session,
                            .session_title = h.p.sessionTitle,
                            .agent = h.p.agent,
                            .since = h.since};
}

// The pointer refers into `holds_` and is good only while the lock is held and the entry stays. A
// hold lapses strictly after `kIdle`; at exactly that age it is still current.
hold* control::currentLocked(const std::string& device) {
  auto it = holds_.find(device);
  if (it == holds_.end()) return nullptr;
  if (now() - it->second.last > kIdle) {
    holds_.erase(it);
    changedLocked();
    return nullptr;
  }
  return &it->second;
}

bool control::blockedLocked(const std::string& device, const std::string& personKey) {
  auto it = blocked_.find(blockKey(device, personKey));
  return it != blocked_.end() && now() < it->second;
}

// Checks run in order: a block refuses even a takeover, then a free device or a takeover from
// another party makes a new hold, and then the holder's own calls refresh theirs. What remains is
// a person and their own agent sharing the device, or a refusal that fills `inUse` when given.
Status control::takeLocked(const std::string& device, bool takeOver, const party& p, InUseError* inUse) {
  const WallTime t = now();
  if (blockedLocked(device, p.personKey())) return Fail(Error(std::string(kErrBlocked)));
  hold* h = currentLocked(device);
  if (!h || (takeOver && h->p.key() != p.key())) {
    holds_[device] = newHold(p, t);
    changedLocked();
    return OkStatus();
  }
  if (h->p.key() == p.key()) {
    // With a yield of 2 s, a person's touch at 10.0 s refuses the agent at 11.5 s and admits it at
    // 12.0 s. A refused call leaves `last` alone, so it doesn't prolong the hold.
    if (p.agent && t - h->personAt < kYield) return Fail(Error(std::string(kErrPersonUsing)));
    h->last = t;
    if (!p.agent) {
      h->personAt = t;
      // The hold follows the newest connection, so when an older one goes away `releaseAll`
      // doesn't drop it.
      h->p.conn = p.conn;
    }
    return OkStatus();
  }
  if (h->p.personKey() == p.personKey()) {
    if (!p.agent) {
      // The person works beside their own agent, which keeps the hold and
      // gives way for 2 s after each touch.
      h->last = t;
      h->personAt = t;
      return OkStatus();
    }
    // The agent may take over from its own person once they have paused. A second agent session of
    // that person gets past this and is refused as in use.
    if (!h->p.agent) {
      if (t - h->personAt < kYield) return Fail(Error(std::string(kErrPersonUsing)));
      hold next = newHold(p, t);
      // Carried over so that the new hold still knows when the person last touched the device.
      next.personAt = h->personAt;
      *h = std::move(next);
      changedLocked();
      return OkStatus();
    }
  }
  InUseError e{.Holder = holderOf(*h)};
  // Another person learns who holds the device but not the session or its title. This happens
  // before `err()`, so the message leaves the title out too.
  if (h->p.personKey() != p.personKey()) {
    e.Holder.session.clear();
    e.Holder.session_title.clear();
  }
  Error err = e.err();
  if (inUse) *inUse = std::move(e);
  return Fail(std::move(err));
}

Status control::take(const std::string& device, bool takeOver, const party& p, InUseError* inUse) {
  MutexLock lock(mu_);
  return takeLocked(device, takeOver, p, inUse);
}

// Waits only while the agent's own person has just touched the device; a hold by someone else is
// answered at once by `take`. The lock is dropped between polls, and `take` checks everything
// again, so a touch in that gap can still refuse the agent.
Status control::takeAgent(const Context& ctx, const std::string& device, const party& p, InUseError* inUse) {
  const MonoTime deadline = clock_.Now() + kAgentWait;
  for (;;) {
    bool wait = false;
    {
      MutexLock lock(mu_);
      const hold* h = currentLocked(device);
      wait = h && h->p.personKey() == p.personKey() && now() - h->personAt < kYield;
    }
    if (!wait) return take(device, false, p, inUse);
    if (clock_.Now() > deadline) return Fail(Error(std::string(kErrPersonUsing)));
    if (!clock_.Sleep(ctx, kAgentPoll)) return Fail(ctx.Err().error());
  }
}

// Takes over only if the hold is still the one the caller saw, as named by `holdKey`. Comparing
// and taking under one lock leaves no gap for another party. With no current hold it fails, even
// for an empty `expected`.
Status control::takeIf(const std::string& device, const std::string& expected, const party& p,
                       InUseError* inUse) {
  MutexLock lock(mu_);
  const hold* h = currentLocked(device);
  if (!h || h->key() != expected) return Fail(Error(std::string(kErrConfirm)));
  return takeLocked(device, true, p, inUse);
}

// Returns whether the released hold was marked as booted, and false when `p` wasn't the holder. It
// looks in `holds_` directly, so a hold past its idle time that hasn't been removed yet still
// reports its mark.
bool control::release(const std::string& device, const party& p) {
  MutexLock lock(mu_);
  auto it = holds_.find(device);
  if (it == holds_.end() || it->second.p.key() != p.key()) return false;
  const bool booted = it->second.booted;
  holds_.erase(it);
  changedLocked();
  return booted;
}

void control::releaseAll(const party& p) {
  MutexLock lock(mu_);
  const std::string key = p.key();
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (it->second.p.key() == key && it->second.p.conn == p.conn) {
      it = holds_.erase(it);
      changedLocked();
    } else {
      ++it;
    }
  }
}

std::string control::holdKey(const std::string& device) {
  MutexLock lock(mu_);
  const hold* h = currentLocked(device);
  return h ? h->key() : std::string();
}

// An empty `person` means the current holder, and nothing happens if there is none or it is local.
// A named person is blocked even when they hold nothing, and the returned name is then empty.
std::pair<std::string, std::string> control::end(const std::string& device, const std::string& person,
                                                 const std::string& ownerID) {
  MutexLock lock(mu_);
  const hold* h = currentLocked(device);
  std::string key = person;
  if (key.empty()) {
    if (!h || h->p.local) return {};
    key = h->p.personKey();
  }
  std::string name;
  if (h && h->p.personKey() == key && !h->p.local) {
    // Copied before the erase, since `h` points into the entry that goes away.
    name = h->p.name;
    holds_.erase(device);
    changedLocked();
  }
  // The owner is never barred from their own devices.
  if (key != ownerID) {
    blocked_[blockKey(device, key)] = now() + kBlockFor;
    saveLocked();
  }
  return {key, name};
}

// An empty `device` matches every device. Local holds are left alone, and no block is set, so the
// parties may take the devices again.
std::vector<std::string> control::endVia(const std::string& computer, const std::string& device) {
  MutexLock lock(mu_);
  std::vector<std::string> freed;
  for (auto it = holds_.begin(); it != holds_.end();) {
    const party& p = it->second.p;
    if ((device.empty() || it->first == device) && !p.local &&
        std::find(p.via.begin(), p.via.end(), computer) != p.via.end()) {
      freed.push_back(it->first);
      it = holds_.erase(it);
    } else {
      ++it;
    }
  }
  if (!freed.empty()) changedLocked();
  return freed;
}

bool control::isBlocked(const std::string& device, const std::string& personKey) {
  MutexLock lock(mu_);
  return blockedLocked(device, personKey);
}

void control::markBooted(const std::string& device, const party& p) {
  MutexLock lock(mu_);
  auto it = holds_.find(device);
  // If another party took the device while it was booting, the mark is not put on their hold.
  if (it != holds_.end() && it->second.p.key() == p.key()) it->second.booted = true;
}

std::optional<link::DeviceHolder> control::holder(const std::string& device) {
  MutexLock lock(mu_);
  const hold* h = currentLocked(device);
  if (!h) return std::nullopt;
  return holderOf(*h);
}

std::optional<link::DeviceHolder> control::holderFor(const std::string& device,
                                                     const std::string& personKey) {
  std::optional<link::DeviceHolder> h = holder(device);
  if (h && h->person != personKey) {
    h->session.clear();
    h->session_title.clear();
  }
  return h;
}

std::map<std::string, link::DeviceHolder> control::all() {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  // The ids are copied first because `currentLocked` may erase a lapsed entry, which would break a
  // loop running over `holds_` itself.
  for (const auto& [id, h] : holds_) ids.push_back(id);
  std::map<std::string, link::DeviceHolder> out;
  for (const std::string& id : ids) {
    if (const hold* h = currentLocked(id)) out[id] = holderOf(*h);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> control::heldElsewhere() {
  MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, h] : holds_) ids.push_back(id);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& id : ids) {
    const hold* h = currentLocked(id);
    if (!h || h->p.local) continue;
    out.emplace_back(id, h->p.agent ? h->p.name + "'s agent" : h->p.name);
  }
  return out;
}

void control::loadEnded(const std::string& path) {
  MutexLock lock(mu_);
  endedPath_ = path;
  const WallTime t = now();
  // A missing, unreadable or malformed file loads nothing.
  Result<std::string> text = ReadFile(path, kEndedFileLimit);
  if (text) {
    if (auto rows = DecodeJson<std::vector<endedBlock>>(*text)) {
      for (const endedBlock& row : *rows) {
        if (row.device.empty() || row.person.empty() || row.until <= t) continue;
        // A new entry starts at the zero time, so the maximum takes the row's end. For duplicate
        // rows, or a block already in memory, the later end wins.
        WallTime& until = blocked_[blockKey(row.device, row.person)];
        until = std::max(until, row.until);
      }
    }
  }
  // A file that already reads as the pruned rows is left as it is: every
  // start would otherwise rewrite (and flush to disk) the same bytes.
  saveLocked(text ? &*text : nullptr);
}

void control::saveLocked(const std::string* current) {
  const WallTime t = now();
  std::vector<endedBlock> rows;
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    // A block ending exactly now is dropped, matching `blockedLocked`, which needs `now()` to be
    // before the end. Pruning comes before the path check, so it also happens when no file is set.
    if (it->second <= t) {
      it = blocked_.erase(it);
      continue;
    }
    const size_t nul = it->first.find('\0');
    rows.push_back(
        {.device = it->first.substr(0, nul), .person = it->first.substr(nul + 1), .until = it->second});
    ++it;
  }
  if (endedPath_.empty()) return;
  // A fixed order lets the same blocks encode to the same bytes, which the comparison with
  // `current` relies on.
  std::sort(rows.begin(), rows.end(), [](const endedBlock& a, const endedBlock& b) {
    return a.device + a.person < b.device + b.person;
  });
  const std::string encoded = EncodeJsonIndent(rows);
  if (current && *current == encoded) return;
  // A failed write leaves the blocks in force in memory for this run.
  // Blocks end only by running out, so with none in force an older file
  // holds only blocks that have run out and an empty one holds none: a
  // crash that takes the write away loses nothing, and it need not wait for
  // the disk (a first start writes "[]").
  (void)WriteFileAtomic(
      endedPath_, encoded,
      {.mode = 0600, .temp_name = TempName::kFixed, .flush = rows.empty() ? Flush::kNone : Flush::kToDisk});
}

}  // namespace varnel::devices
