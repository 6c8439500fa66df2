// What each party may see and do with this computer's devices: the
// computer's own window, its owner's sessions, the owner from elsewhere,
// the people the devices are offered to, and their agents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/devices/address.h"
#include "internal/link/devices.h"

namespace varnel::devices {

inline constexpr std::string_view kErrNotOffered =
    "devices: this computer does not offer its devices to other computers; that is turned on at the computer itself";

// The rights of one party, built once per viewer and per device operation.
struct access {
  link::DeviceGrant g;
  // The grant's person is the owner.
  bool owner = false;
  // The owner acts from a session on this computer.
  bool here = false;
  // The computer's own window acts.
  bool local = false;
  // shared_use of this computer's choices.
  bool shared = false;
  // The phones this computer offers.
  std::vector<std::string> phones;
  // Where the strict address rule learns this computer's names.
  std::shared_ptr<const hostInfo> host;

  // May see the device in lists and watch it.
  bool sees(std::string_view device, bool physical) const;
  bool seesPhones(std::string_view device) const;
  bool mayUse(std::string_view device) const;
  bool mayInstall() const { return local || owner; }
  bool mayOpenHost() const { return local || owner; }
  bool mayReadAllLogs() const { return local || owner; }
  // An error, or none when the party may open the address on a device.
  Status checkAddress(std::string_view address) const;
};

// The rights from a grant (null: one that only watches and is nobody in
// particular), this computer's choices and its owner.
Result<access> rightsFor(const link::DeviceGrant* grant, bool here, bool local,
                         const link::DeviceHostState& choices, const std::string& ownerID,
                         std::shared_ptr<const hostInfo> host);

}  // namespace varnel::devices
