// Who a viewer is for the use control, when it may use a device, the busy
// answer with its take-over token, and the register of open viewers
// through which viewers are ended when what they may do changes.
#include <algorithm>

#include <boost/json/object.hpp>

#include "internal/base/random.h"
#include "internal/devices/errors.h"
#include "internal/devices/manager.h"
#include "internal/devices/mcp.h"
#include "internal/devices/viewer.h"

namespace varnel::devices {
namespace {

namespace json = boost::json;

bool names(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

// The register.

party Manager::viewerParty(const std::string& computer, const access& acc) {
  party p{.userID = acc.g.user_id,
          .name = acc.g.name,
          .person = acc.g.person,
          .session = acc.g.session,
          .sessionTitle = acc.g.session_title,
          .agent = false,
          .local = acc.local,
          .conn = 0,
          .via = acc.g.via};
  // A viewer at the computer itself goes by the owner's name, whatever the grant says. The
  // fallbacks here and below make sure that busy answers and notes have a name to show.
  if (acc.local) {
    p.name = ownerName();
    if (p.name.empty()) p.name = "the person at " + computer;
  }
  if (p.name.empty()) p.name = "someone in a session on " + computer;
  return p;
}

// The grant is copied, so g need not outlive the call; null means the viewer came without one. The
// register holds a shared pointer, which keeps the viewer alive until dropViewer.
void Manager::addViewer(const std::shared_ptr<viewer>& v, const link::DeviceGrant* g, bool here) {
  watching w{.here = here, .since = clock().Wall()};
  if (g) w.grant = *g;
  MutexLock lock(mu_);
  viewers_[v] = std::move(w);
}

void Manager::dropViewer(const std::shared_ptr<viewer>& v) {
  MutexLock lock(mu_);
  viewers_.erase(v);
}

// Works out each open viewer's rights afresh and ends those whose rights differ from the ones they
// started with, or who would now get none.
void Manager::LocalChanged() {
  std::vector<std::shared_ptr<viewer>> changed;
  {
    MutexLock lock(mu_);
    for (const auto& [v, w] : viewers_) {
      // The rights are built from the choices and the owner, whose locks
      // come after this one.
      std::shared_ptr<LocalStore> store = local_;
      const link::DeviceHostState choices = store ? store->Get() : link::DeviceHostState{};
      Result<access> now =
          rightsFor(w.grant ? &*w.grant : nullptr, w.here, v->local, choices, ownerID(), o_.Host);
      if (!now || rightsDiffer(v->acc, *now)) changed.push_back(v);
    }
  }
  // Ended after mu_ is released; the shared pointers in changed keep the viewers alive even if
  // they are dropped from the register meanwhile.
  for (const auto& v : changed) v->end(sentence(kErrRightsChanged));
}

// Finds the open viewers from other computers that pass the test. The test runs with mu_ held, so
// it must not call a Manager method that takes that lock.
std::vector<std::shared_ptr<viewer>> Manager::streamsOf(
    const std::function<bool(const viewer&, const watching&)>& test) {
  std::vector<std::shared_ptr<viewer>> out;
  MutexLock lock(mu_);
  for (const auto& [v, w] : viewers_) {
    if (!v->local && test(*v, w)) out.push_back(v);
  }
  return out;
}

// Ends the use of a device and then that person's streams of it. The person's streams of other
// devices stay open. Fails when nobody was using the device.
Status Manager::End(const std::string& device, const std::string& person, const std::string& how) {
  auto [ended, name] = ctl_.end(device, person, ownerID());
  if (ended.empty()) return Fail(sentence(kErrNobodyUsing));
  std::vector<std::shared_ptr<viewer>> vs =
      streamsOf([&](const viewer& v, const watching&) { return v.p.personKey() == ended; });
  bool first = true;
  for (const auto& v : vs) {
    if (v->watching() != device) continue;
    // When the hold has no name, the first stream that is ended supplies it.
    if (first && name.empty()) name = v->p.name;
    first = false;
    v->end(sentence(kErrBlocked));
  }
  NoteAs(device, "person", "Use by " + (name.empty() ? std::string("someone") : name) + " ended " + how,
         "Use ended " + how);
  return OkStatus();
}

// Takes back what was shared through a computer; an empty device means all its devices. Holds go
// first, then the streams whose grant passed through that computer.
void Manager::EndVia(const std::string& computer, const std::string& device) {
  if (computer.empty()) return;
  for (const std::string& d : ctl_.endVia(computer, device)) Note(d, "person", "A share was taken back");
  std::vector<std::shared_ptr<viewer>> vs =
      streamsOf([&](const viewer&, const watching& w) { return w.grant && names(w.grant->via, computer); });
  for (const auto& v : vs) {
    // A stream ends if everything is taken back, if it shows the device now, or if its grant names
    // the device. Other streams stay open and only lose the use of this device.
    if (device.empty() || v->watching() == device || names(v->acc.g.only, device)) {
      v->end(sentence(kErrRightsChanged));
    } else {
      v->takeBack(device);
    }
  }
}

// Lists the people from other computers who watch the device, earliest first. A person with
// several streams of it gets one row.
std::vector<link::DeviceHolder> Manager::watchers(const std::string& device) {
  std::vector<std::pair<std::shared_ptr<viewer>, WallTime>> open;
  {
    MutexLock lock(mu_);
    for (const auto& [v, w] : viewers_) {
      if (!v->local) open.emplace_back(v, w.since);
    }
  }
  std::vector<link::DeviceHolder> rows;
  // watching() takes the viewer's own lock, so it is asked on the copy, after the register's lock
  // is released.
  for (const auto& [v, since] : open) {
    if (v->watching() != device) continue;
    const std::string key = v->p.personKey();
    if (std::any_of(rows.begin(), rows.end(), [&](const link::DeviceHolder& r) { return r.person == key; }))
      continue;
    rows.push_back(
        link::DeviceHolder{.user_id = v->p.userID, .person = key, .name = v->p.name, .since = since});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const link::DeviceHolder& a, const link::DeviceHolder& b) {
    return a.since < b.since;
  });
  return rows;
}

std::vector<devices::InUse> Manager::InUse() {
  std::vector<devices::InUse> rows;
  for (auto& [device, who] : ctl_.heldElsewhere()) rows.push_back({.device = device, .who = who});
  {
    MutexLock lock(mu_);
    for (devices::InUse& r : rows) {
      // The id stands in as the name when the last device list does not have the device.
      r.name = r.device;
      for (const Device& d : lastList_) {
        if (d.id == r.device) {
          r.name = d.name;
          break;
        }
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const devices::InUse& a, const devices::InUse& b) { return a.name < b.name; });
  return rows;
}

// A viewer's use of a device.

std::string viewer::watching() const {
  MutexLock lock(mu_);
  return watched_;
}

void viewer::takeBack(const std::string& device) {
  MutexLock lock(mu_);
  if (!names(takenBack_, device)) takenBack_.push_back(device);
}

// A device that was taken back is refused before the grant is asked, so takeBack overrides what
// the grant still allows.
bool viewer::mayUse(const std::string& id) const {
  {
    MutexLock lock(mu_);
    if (names(takenBack_, id)) return false;
  }
  return acc.mayUse(id);
}

// Tries to take the device for this viewer without pushing anyone out. The right to use it is
// checked first, so a viewer who may only watch never gets a take-over token. When somebody else
// holds it, the busy answer carries the holder and the token that takeOver wants back.
bool viewer::control(const std::string& id) {
  if (!mayUse(id)) {
    problem(kErrWatchOnly);
    return false;
  }
  InUseError busy;
  Status st = m.ctl().take(id, false, p, &busy);
  if (st) return true;
  if (Is(st.error(), kErrInUse)) {
    say(json::object{
        {"type", "busy"}, {"id", id}, {"holder", varnel::ToJson(busy.Holder)}, {"token", newToken(id)}});
  } else {
    problem(st.error());
  }
  return false;
}

// Each input passes through control again, so a viewer who has lost the hold or the right is
// stopped at the next step and not at the end of the stream.
void viewer::input(const std::function<Status(const Context&, const std::string&)>& step) {
  const std::string id = watching();
  if (id.empty() || !control(id)) return;
  act(step);
}

// Repeated busy answers within kTokenAgain give the same token, so a second try does not spoil the
// one the viewer is about to confirm. Another device or another holder gets a new token. Reuse
// leaves tokenAt_ alone, so it does not lengthen the token's life.
std::string viewer::newToken(const std::string& id) {
  const std::string holdKey = m.ctl().holdKey(id);
  const MonoTime now = m.clock().Now();
  MutexLock lock(mu_);
  if (!token_.empty() && tokenFor_ == id && tokenHolder_ == holdKey && now - tokenAt_ <= kTokenAgain)
    return token_;
  token_ = RandomBase32(kTokenChars);
  tokenFor_ = id;
  tokenHolder_ = holdKey;
  tokenAt_ = now;
  return token_;
}

void viewer::takeOver(const std::string& id, const std::string& token) {
  if (id.empty() || !may(id)) return;
  if (!mayUse(id)) {
    problem(kErrWatchOnly);
    return;
  }
  bool good = false;
  std::string expected;
  {
    MutexLock lock(mu_);
    // The token counts only for the device it was made for and only within kTokenLife.
    good = !token.empty() && tokenFor_ == id && ConstantTimeEqual(token_, token) &&
           m.clock().Now() - tokenAt_ <= kTokenLife;
    if (good) {
      // The holder the token was made against is kept for takeIf, and the token is cleared so that
      // it works once. A wrong token leaves the stored one in place.
      expected = tokenHolder_;
      token_.clear();
      tokenFor_.clear();
      tokenHolder_.clear();
    }
  }
  if (!good) {
    problem(kErrConfirm);
    return;
  }
  // Read before the take-over, since afterwards the holder would be this viewer. If nobody held
  // the device, no note is written.
  std::optional<link::DeviceHolder> was = m.ctl().holder(id);
  if (Status st = m.ctl().takeIf(id, expected, p); !st) {
    problem(st.error());
    return;
  }
  if (was) m.NoteAs(id, "person", "Taken over from " + was->name + " by " + p.name, "Taken over");
}

}  // namespace varnel::devices
