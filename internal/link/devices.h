// The hub link's records of this computer's devices: who holds one, what a
// party may do with them, and this computer's choices of what it offers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::link {

// Who holds a device, in device answers and to live viewers.
struct DeviceHolder {
  std::string user_id;
  // The holder's person key.
  std::string person;
  std::string name;
  // For an agent: its session; empty when hidden from the asker.
  std::string session;
  std::string session_title;
  bool agent = false;
  std::chrono::system_clock::time_point since;

  friend bool operator==(const DeviceHolder&, const DeviceHolder&) = default;
};
VARNEL_RECORD(DeviceHolder, FIELD(user_id), FIELD_OMIT(person), FIELD(name), FIELD_OMIT(session),
              FIELD_OMIT(session_title), FIELD_OMIT(agent), FIELD(since));

// Who acts on this computer's devices and what they may do; the hub fills it
// for each device operation and each relayed viewer.
struct DeviceGrant {
  std::string user_id;
  // The person behind the party, compared with the owner's user id.
  std::string person;
  std::string name;
  std::string session;
  std::string session_title;
  bool agent = false;
  // When not empty, the only device ids the party may see.
  std::vector<std::string> only;
  // Watching only, except for the devices in `use`.
  bool watch = false;
  std::vector<std::string> use;
  // The computers the grant was passed on through.
  std::vector<std::string> via;

  // The grant lets its party use `device` (not only watch it).
  bool Uses(std::string_view device) const;

  friend bool operator==(const DeviceGrant&, const DeviceGrant&) = default;
};
VARNEL_RECORD(DeviceGrant, FIELD(user_id), FIELD(person), FIELD(name), FIELD_OMIT(session),
              FIELD_OMIT(session_title), FIELD_OMIT(agent), FIELD_OMIT(only), FIELD_OMIT(watch),
              FIELD_OMIT(use), FIELD_OMIT(via));

// This computer's device choices as they travel.
struct DeviceHostState {
  // The simulators, emulators and offered phones are offered to other
  // computers.
  bool offer = false;
  // The owner's plugged-in phones that are offered too ("android:phone:" ids).
  std::vector<std::string> phones;
  // People the devices are offered to may use them, not only watch.
  bool shared_use = false;

  friend bool operator==(const DeviceHostState&, const DeviceHostState&) = default;
};
VARNEL_RECORD(DeviceHostState, FIELD(offer), FIELD(phones), FIELD(shared_use));

}  // namespace varnel::link
