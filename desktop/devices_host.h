// The device-host choices as the app keeps them: the offer in
// devices-host.json through the devices' local store, shared use and the
// offered phones in a keychain item pinned to this profile folder by the
// settings' `devices_mark` (memory only for a development profile).
#pragma once

#include <memory>
#include <string>

#include "desktop/seams.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/devices/local.h"

namespace varnel::desktop {

namespace settings {
class Store;
}

// The keychain side of the choices; the local store's Keeper. Keeping never
// fails: the choices apply for this run even when the keychain refuses.
//
// Lock order: storeMu_, then mu_.
class DevicesKeep final : public devices::Keeper {
 public:
  DevicesKeep(std::shared_ptr<settings::Store> settings, SwitchStore store, std::shared_ptr<Logger> log);
  ~DevicesKeep() override;

  // Reads the kept record once, at start.
  void load();
  Status Keep(const link::DeviceHostState& st) override;
  Result<link::DeviceHostState> Kept() override;

 private:
  void clearMark();
  void forget();
  void forgetLater();

  const std::shared_ptr<settings::Store> settings_;
  const SwitchStore store_;
  const std::shared_ptr<Logger> log_;
  Mutex storeMu_;  // around every keychain write or delete
  Mutex mu_;
  link::DeviceHostState on_ VARNEL_GUARDED_BY(mu_);
  Workers tasks_;
};

inline constexpr char kDevicesUnreadWarning[] =
    "desktop: this computer's device choices could not be read; its devices are not offered";
// A read that failed for a passing reason (no descriptor to spare): the
// watcher reads the file again within a second, and the person is not asked
// to choose again.
inline constexpr char kDevicesLaterWarning[] =
    "desktop: this computer's device choices could not be read for now; they are read again in a second";

// The warning for a failed reload of the choices.
const char* DevicesReadWarning(const Error& err);

struct OpenedLocal {
  std::shared_ptr<DevicesKeep> keep;
  std::shared_ptr<devices::LocalStore> local;
  bool unread = false;  // the choices could not be read
};

// Makes the keeper, reads it, opens the local store on `profile_dir` and
// settles the first offer (openDevicesLocal).
OpenedLocal OpenDevicesLocal(const std::string& profile_dir, std::shared_ptr<settings::Store> settings,
                             SwitchStore store, std::shared_ptr<Logger> log);

}  // namespace varnel::desktop
