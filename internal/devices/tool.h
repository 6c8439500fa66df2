// Device tool calls: the one form in which the system asks a device for the
// operations that differ by platform (settings, location, permissions,
// notifications, the app in front and its elements, app control), and the
// per-device event log of what people and agents did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/devices/screen.h"

namespace varnel::devices {

inline constexpr std::string_view kErrNoTool = "devices: there is no such tool";
inline constexpr std::string_view kErrNoSetting = "devices: this device has no such setting";
inline constexpr std::string_view kErrBadValue = "devices: that value is not one this setting takes";
inline constexpr std::string_view kErrPushText =
    "devices: give the notification's text (up to 2000 characters)";
inline constexpr std::string_view kErrAppID = "devices: give the app's bundle id or package name";
inline constexpr std::string_view kErrHomeScreen =
    "devices: that is the home screen; it is not stopped this way (press home or use device_press)";
inline constexpr std::string_view kErrLatLng =
    "devices: give a latitude from -90 to 90 and a longitude from -180 to 180";
inline constexpr std::string_view kErrPermission =
    "devices: give grant, revoke or reset, a service and an app";
inline constexpr std::string_view kErrPhoneLocation =
    "devices: a phone's location is where it is; Varnel sets it only on emulators and simulators";

struct ToolCall {
  std::string name;
  std::string app;
  std::string url;
  std::string key;
  std::string value;
  std::optional<double> lat;
  std::optional<double> lng;
  std::string action;
  std::string service;
  std::string title;
  std::string text;

  // An error when the call may not go to a device.
  Status check() const;
  // The event text; empty when the call writes no event.
  std::string what() const;
  // The event text shown to viewers without the owner's rights.
  std::string publicText() const;
};
VARNEL_RECORD(ToolCall, FIELD(name), FIELD_OMIT(app), FIELD_OMIT(url), FIELD_OMIT(key), FIELD_OMIT(value),
              FIELD_OMIT(lat), FIELD_OMIT(lng), FIELD_OMIT(action), FIELD_OMIT(service), FIELD_OMIT(title),
              FIELD_OMIT(text));

// A setting "set" accepts and its values, in the order people read them.
struct settingValues {
  std::string_view key;
  std::vector<std::string_view> values;
};
const std::vector<settingValues>& settingsTable();
// The values of a setting, or null when there is no such setting.
const std::vector<std::string_view>* settingValuesOf(std::string_view key);

inline constexpr std::string_view kPermissionActions[] = {"grant", "revoke", "reset"};
inline constexpr std::string_view kPermissionServices[] = {
    "camera",   "microphone",      "photos", "contacts",      "calendar",      "reminders",
    "location", "location-always", "motion", "media-library", "notifications", "siri"};

// The app in front.
struct Foreground {
  std::string app;
  std::string name;
  friend bool operator==(const Foreground&, const Foreground&) = default;
};
VARNEL_RECORD(Foreground, FIELD(app), FIELD_OMIT(name));

// One element on the screen; edges and sizes are fractions 0 to 1 of the
// screen as the person sees it.
struct Element {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  std::string label;
  std::string role;
  std::string id;
  std::string value;
  friend bool operator==(const Element&, const Element&) = default;
};
VARNEL_RECORD(Element, FIELD(x), FIELD(y), FIELD(w), FIELD(h), FIELD_OMIT(label), FIELD_OMIT(role),
              FIELD_OMIT(id), FIELD_OMIT(value));

// The accessibility elements of the app in front.
struct Elements {
  std::string app;
  std::string name;
  std::vector<Element> elements;
};
VARNEL_RECORD(Elements, FIELD_OMIT(app), FIELD_OMIT(name), FIELD(elements));

// A setting's name to its value.
using Settings = std::map<std::string, std::string>;

// What a tool gives back: nothing, the settings, the app in front or its
// elements.
using toolResult = std::variant<std::monostate, Settings, Foreground, Elements>;

// Opens the device's shared screen; the caller releases it.
using screenOpener = std::function<Result<screenRef>(const Context&)>;

// A back-end's device tools.
class toolRunner {
 public:
  // `id` is the platform-local id; the call has passed its check.
  virtual Result<toolResult> tool(const Context& ctx, const std::string& id, const ToolCall& call,
                                  const screenOpener& open) = 0;

 protected:
  ~toolRunner() = default;
};

// One line of a device's event log.
struct Event {
  WallTime at{};
  std::string who;
  std::string text;
  uint64_t seq = 0;
  // Not written: viewers without the owner's rights read it in text's place.
  std::string publicText;
};
VARNEL_RECORD(Event, FIELD(at), FIELD(who), FIELD(text), FIELD(seq));

// The last events of every device, in memory only; one numbering for all.
class eventLog {
 public:
  static constexpr size_t kKeep = 100;

  explicit eventLog(const Clock& clock) : clock_(clock) {}
  void note(const std::string& id, std::string_view who, std::string text, std::string publicText);
  // The device's events numbered after `after`, oldest first.
  std::vector<Event> events(const std::string& id, uint64_t after) const;
  uint64_t seq() const;
  // A signal raised after every new event and the function that cancels it.
  std::pair<std::shared_ptr<Signal>, std::function<void()>> changes();

 private:
  // Shared with the cancel functions, which may outlive the log. Its lock
  // is never held while signals are sent.
  struct state {
    mutable Mutex mu;
    uint64_t seq VARNEL_GUARDED_BY(mu) = 0;
    std::map<std::string, std::vector<Event>, std::less<>> byID VARNEL_GUARDED_BY(mu);
    std::vector<std::shared_ptr<Signal>> watch VARNEL_GUARDED_BY(mu);
  };
  const Clock& clock_;
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace varnel::devices
