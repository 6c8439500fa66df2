/*
 * Keeps shared use and phones across runs by pairing a keychain item with a mark in the settings,
 * and opens this computer's device choices on top of that. At start, load accepts the item only
 * when both marks match. Keep saves the mark first and then the item; turning both choices off
 * clears the mark and deletes the item in a background task. The offer is not kept here, so
 * DevicesKeep reports it as false; OpenDevicesLocal makes the first offer in the choices
 * themselves.
 */
#include "desktop/devices_host.h"

#include "desktop/internal/settings/settings.h"
#include "desktop/remote_desktop.h"
#include "internal/base/random.h"
#include "internal/base/record.h"

namespace varnel::desktop {
namespace {

constexpr Duration kKeychain = seconds(10);
constexpr char kMarkNotCleared[] = "desktop: devices' mark could not be cleared";

struct KeptRecord {
  std::string mark;
  bool shared_use = false;
  std::vector<std::string> phones;
};
VARNEL_RECORD(KeptRecord, FIELD(mark), FIELD(shared_use), FIELD(phones));

}  // namespace

DevicesKeep::DevicesKeep(std::shared_ptr<settings::Store> settings, SwitchStore store,
                         std::shared_ptr<Logger> log)
    : settings_(std::move(settings)), store_(std::move(store)), log_(std::move(log)) {}

// Gives background deletes up to ten seconds to finish, since they use this object's members.
DevicesKeep::~DevicesKeep() { tasks_.JoinAll(kKeychain); }

void DevicesKeep::clearMark() {
  if (auto st = settings_->Update([](settings::Settings& s) { s.devices_mark.clear(); }); !st)
    log_->Warn(kMarkNotCleared, {{"err", st.error()}});
}

// Keep calls this while holding storeMu_, which forget takes itself, so forget has to run as a
// task and not inline.
void DevicesKeep::forgetLater() {
  (void)tasks_.Start([this] { forget(); });
  tasks_.Reap();
}

void DevicesKeep::load() {
  if (!store_ || !settings_) return;
  const secret::Item item = *store_;
  Result<std::string> text = WithinForText(kKeychain, [item] { return item.Load(Context::Background()); });
  if (!text && Is(text.error(), secret::kErrNotFound)) return clearMark();
  if (!text) {
    clearMark();
    log_->Warn("desktop: shared use and phones from before could not be read; they are off",
               {{"err", text.error()}});
    return forgetLater();
  }
  std::string reason;
  Result<KeptRecord> rec = DecodeJson<KeptRecord>(*text);
  Result<std::vector<std::string>> phones = rec ? devices::CheckPhones(rec->phones) : Fail(rec.error());
  // An empty mark is refused on its own: after clearMark the settings' mark is empty too, and a
  // plain comparison would match.
  if (!rec)
    reason = "the keychain item is not Varnel's";
  else if (rec->mark.empty() || rec->mark != settings_->Get().devices_mark)
    reason = "they were turned off (or the item was not written by Varnel here)";
  else if (!phones)
    reason = "the item's phones are not phones";
  if (!reason.empty()) {
    clearMark();
    log_->Info("desktop: shared use and phones from before are off: " + reason);
    return forgetLater();
  }
  MutexLock lock(mu_);
  on_ = {.offer = false, .phones = std::move(*phones), .shared_use = rec->shared_use};
}

Result<link::DeviceHostState> DevicesKeep::Kept() {
  MutexLock lock(mu_);
  return link::DeviceHostState{.offer = false, .phones = on_.phones, .shared_use = on_.shared_use};
}

// Memory changes first, so a choice holds for this run even when saving fails; each path returns
// OK. storeMu_ is held throughout so that forget cannot run in between, and both take it before
// mu_.
Status DevicesKeep::Keep(const link::DeviceHostState& st) {
  MutexLock store_lock(storeMu_);
  {
    MutexLock lock(mu_);
    on_ = {.offer = false, .phones = st.phones, .shared_use = st.shared_use};
  }
  if (!store_ || !settings_) return OkStatus();
  if (st.shared_use || !st.phones.empty()) {
    // A fresh mark for each save voids an older item. If the settings take M2 and the keychain
    // then refuses, the old item still says M1, and the next load turns it off.
    std::string mark = RandomBase32(26);
    if (settings_->Get().devices_mark != mark) {
      if (auto up = settings_->Update([&](settings::Settings& s) { s.devices_mark = mark; }); !up) {
        log_->Warn("desktop: shared use and phones are on for this run only: their mark could not be saved",
                   {{"err", up.error()}});
        return OkStatus();
      }
    }
    const std::string text = EncodeJson(KeptRecord{mark, st.shared_use, st.phones});
    const secret::Item item = *store_;
    if (auto saved = WithinFor(kKeychain, [item, text] { return item.Save(Context::Background(), text); });
        !saved) {
      log_->Warn("desktop: shared use and phones are on for this run only: the keychain refused them",
                 {{"err", saved.error()}});
    }
    return OkStatus();
  }
  // The mark goes first: once it is cleared, load will not accept the item even if the delete
  // fails.
  if (auto up = settings_->Update([](settings::Settings& s) { s.devices_mark.clear(); }); !up)
    log_->Warn("desktop: devices' off could not be saved in the settings; the keychain item is deleted",
               {{"err", up.error()}});
  forgetLater();
  return OkStatus();
}

void DevicesKeep::forget() {
  if (!store_) return;
  MutexLock store_lock(storeMu_);
  {
    MutexLock lock(mu_);
    // An off followed quickly by an on can let this task run after the new item was saved;
    // deleting it then would lose the new choice.
    if ((on_.shared_use || !on_.phones.empty()) && settings_ && !settings_->Get().devices_mark.empty())
      return;
  }
  const secret::Item item = *store_;
  if (auto st = WithinFor(kKeychain, [item] { return item.Delete(Context::Background()); }); !st)
    log_->Warn("desktop: devices' keychain item could not be deleted; they are off all the same",
               {{"err", st.error()}});
}

const char* DevicesReadWarning(const Error& err) {
  return Is(err, devices::kErrHostFileLater) ? kDevicesLaterWarning : kDevicesUnreadWarning;
}

OpenedLocal OpenDevicesLocal(const std::string& profile_dir, std::shared_ptr<settings::Store> settings,
                             SwitchStore store, std::shared_ptr<Logger> log) {
  OpenedLocal o;
  o.keep = std::make_shared<DevicesKeep>(settings, std::move(store), log);
  // Has to precede OpenLocal, which is handed the keep and should find the loaded choices in it.
  o.keep->load();
  auto [local, err] = devices::OpenLocal(profile_dir, o.keep);
  o.local = std::move(local);
  if (!err) {
    log->Warn(DevicesReadWarning(err.error()), {{"err", err.error()}});
    // kErrHostFileLater is logged but leaves unread false, so ShowNotices does not show kUnread
    // for it.
    o.unread = !Is(err.error(), devices::kErrHostFileLater);
  }
  if (!settings) return o;
  // The first offer is this start's own default, saved without waiting for
  // the disk (as are, on a new profile, the settings that note it): a crash
  // soon after may lose either. Each start then makes it again, the same
  // way, while the person has not been told of it; once told, a missing
  // file offers nothing, as ever.
  const settings::Settings s = settings->Get();
  const bool has_file = o.local->HasFile();
  // An offer not yet noted as written goes on. A noted one returns if the person was told or the
  // file exists; noted, untold and with the file missing, it is made again.
  if (s.devices_offer_written && (!s.devices_offer_notice || has_file)) return o;
  bool wrote = false;
  if (!has_file) {
    if (auto st = o.local->Change(
            [](link::DeviceHostState now) {
              now.offer = true;
              return now;
            },
            Flush::kNone);
        !st) {
      log->Warn("desktop: this computer's devices could not be offered", {{"err", st.error()}});
      // Returns before devices_offer_written is set, so the next start can try again.
      return o;
    }
    wrote = true;
  } else if (!settings->Found() && o.local->Get().offer) {
    // No settings yet, and the devices already offered: the file is the
    // first offer of a start whose settings a crash lost. The person is
    // still owed the notice of it.
    wrote = true;
  }
  // A file that was already there, outside the case above, is noted with no notice owed.
  if (auto up = settings->Update([wrote](settings::Settings& t) {
        t.devices_offer_written = true;
        t.devices_offer_notice = wrote;
      });
      !up)
    log->Warn("desktop: the first offer of this computer's devices could not be noted",
              {{"err", up.error()}});
  return o;
}

}  // namespace varnel::desktop
