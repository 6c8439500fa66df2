/*
 * Works out the rights of one party from its grant, this computer's choices and its owner, and
 * answers questions about devices and addresses from that result. The choices are copied in, so a
 * later change needs a new access value.
 */
#include "internal/devices/rights.h"

#include <algorithm>

#include "internal/devices/device.h"

namespace varnel::devices {
namespace {

bool names(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

bool access::seesPhones(std::string_view device) const { return local || owner || names(g.only, device); }

bool access::sees(std::string_view device, bool physical) const {
  // A non-empty Only list hides everything outside it, even from the owner.
  if (!g.only.empty() && !names(g.only, device)) return false;
  if (!physical && !device.starts_with(kPhonePrefix)) return true;
  // A person's own phone shows to nobody, the owner included, until offered.
  return names(phones, device) && seesPhones(device);
}

bool access::mayUse(std::string_view device) const {
  if (local) return true;
  // The grant must cover the device for the owner too; others also need shared use and must not be
  // agents.
  return g.Uses(device) && (owner || (shared && !g.agent));
}

Status access::checkAddress(std::string_view address) const {
  TRY(checkURL(address));
  if (owner || local) return OkStatus();
  return strictAddress(address, host ? *host : *systemHost());
}

Result<access> rightsFor(const link::DeviceGrant* grant, bool here, bool local,
                         const link::DeviceHostState& choices, const std::string& ownerID,
                         std::shared_ptr<const hostInfo> host) {
  access a;
  a.shared = choices.shared_use;
  a.phones = choices.phones;
  a.host = std::move(host);
  if (local) {
    a.g.user_id = ownerID;
    a.g.person = ownerID;
    a.owner = a.here = a.local = true;
    return a;
  }
  if (grant) {
    a.g = *grant;
  } else {
    a.g.watch = true;
  }
  // The empty check keeps a nameless grant from matching an owner that is not yet known.
  a.owner = !a.g.person.empty() && a.g.person == ownerID;
  a.here = here && a.owner;
  // Without an offer, even the owner is refused from elsewhere.
  if (!a.here && !choices.offer) return Fail(Error(std::string(kErrNotOffered)));
  return a;
}

}  // namespace varnel::devices
