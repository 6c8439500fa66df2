/*
 * Decides whether a tool call may go to a device, words the event it leaves, and keeps each
 * device's recent events. check(), what() and publicText() branch on the call's name, so a new
 * tool has to be added to check() to be accepted and to what() to have an event text. The event
 * log numbers events across devices under one lock and wakes its watchers once that lock is
 * released.
 */
#include "internal/devices/tool.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "internal/devices/address.h"
#include "internal/devices/manager.h"

namespace varnel::devices {
namespace {

Error fixed(std::string_view text) { return Error(std::string(text)); }

// Taking a span lets the settings vectors and the permission arrays share this search.
bool oneOf(std::string_view v, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool isHomeScreen(std::string_view app) {
  constexpr std::string_view kHome = "com.apple.springboard";
  // The sizes must match first, since equal() reads as many characters of kHome as app has. Only
  // app is lowered, so kHome has to stay in lower case.
  return app.size() == kHome.size() && std::equal(app.begin(), app.end(), kHome.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

const std::vector<settingValues>& settingsTable() {
  static const std::vector<settingValues> table = {
      {"appearance", {"light", "dark"}},
      {"text_size", {"small", "default", "large", "xlarge"}},
      {"increase_contrast", {"on", "off"}},
      {"reduce_motion", {"on", "off"}},
      {"reduce_transparency", {"on", "off"}},
      {"show_borders", {"on", "off"}},
      {"voiceover", {"on", "off"}},
      {"color_filter", {"none", "grayscale", "red-green", "green-red", "blue-yellow"}},
      {"liquid_glass", {"clear", "tinted"}},
  };
  return table;
}

// The pointer leads into the static table, so it stays valid after the call.
const std::vector<std::string_view>* settingValuesOf(std::string_view key) {
  for (const auto& s : settingsTable()) {
    if (s.key == key) return &s.values;
  }
  return nullptr;
}

Status ToolCall::check() const {
  if (name == "set") {
    const auto* values = settingValuesOf(key);
    if (!values) return Fail(fixed(kErrNoSetting));
    if (!oneOf(value, *values)) {
      // The message lists the accepted values in table order, while the cause carries the plain
      // kErrBadValue.
      return Fail(Error::WithCause(
          fmt::format("{} ({} takes {})", kErrBadValue, key, fmt::join(*values, ", ")), fixed(kErrBadValue)));
    }
    return OkStatus();
  }
  if (name == "push") {
    if (text.empty() || text.size() > 2000 || title.size() > 200) return Fail(fixed(kErrPushText));
    if (!app.empty() && !validAppID(app)) return Fail(fixed(kErrAppID));
    return OkStatus();
  }
  if (name == "launch" || name == "relaunch" || name == "terminate") {
    if (!validAppID(app)) return Fail(fixed(kErrAppID));
    // Launching the home screen is allowed; relaunch and terminate are refused for it, in whatever
    // letter case the id comes.
    if (name != "launch" && isHomeScreen(app)) return Fail(fixed(kErrHomeScreen));
    return OkStatus();
  }
  if (name == "open_url") return checkURL(url);
  if (name == "location") {
    // Presence is tested before the values are read. NaN needs its own test because abs(NaN) > 90
    // is false and would let it through; infinity fails the range test, and the limits themselves
    // pass.
    if (!lat || !lng || std::isnan(*lat) || std::isnan(*lng) || std::abs(*lat) > 90 || std::abs(*lng) > 180) {
      return Fail(fixed(kErrLatLng));
    }
    return OkStatus();
  }
  if (name == "permission") {
    if (!oneOf(action, kPermissionActions) || !oneOf(service, kPermissionServices)) {
      return Fail(fixed(kErrPermission));
    }
    // Only reset may leave the app out, which means every app. With an empty app, reset gives
    // false here and grant gives true; a non-empty app must be a valid id for each action.
    if (app.empty() ? action != "reset" : !validAppID(app)) return Fail(fixed(kErrAppID));
    return OkStatus();
  }
  if (name == "settings" || name == "elements" || name == "foreground" || name == "location_clear") {
    return OkStatus();
  }
  return Fail(fixed(kErrNoTool));
}

std::string ToolCall::what() const {
  if (name == "set") {
    std::string k = key;
    std::replace(k.begin(), k.end(), '_', ' ');
    return fmt::format("Set {} to {}", k, value);
  }
  if (name == "push") return "Sent a notification: " + text;
  if (name == "launch" || name == "open_url") return "Opened " + (name == "launch" ? app : url);
  if (name == "relaunch") return "Relaunched " + app;
  if (name == "terminate") return "Terminated " + app;
  if (name == "location")
    return fmt::format("Set the location to {:.5f}, {:.5f}", lat.value_or(0), lng.value_or(0));
  if (name == "location_clear") return "Cleared the location";
  if (name == "permission") {
    if (app.empty()) return fmt::format("{} {} for every app", upperFirst(action), service);
    return fmt::format("{} {} for {}", upperFirst(action), service, app);
  }
  return "";
}

// Leaves out the notification text, app, address, coordinates and permission details. Other calls
// fall through to what(), so a setting's name and value are shown in full and reads stay empty.
std::string ToolCall::publicText() const {
  if (name == "push") return "Sent a notification";
  if (name == "launch") return "Opened an app";
  if (name == "relaunch") return "Relaunched an app";
  if (name == "terminate") return "Stopped an app";
  if (name == "open_url") return "Opened an address";
  if (name == "location") return "Set the location";
  if (name == "permission") return "Changed a permission";
  return what();
}

void eventLog::note(const std::string& id, std::string_view who, std::string text, std::string publicText) {
  std::vector<std::shared_ptr<Signal>> watch;
  {
    MutexLock lock(s_->mu);
    auto& list = s_->byID[id];
    list.push_back(Event{.at = clock_.Wall(),
                         .who = std::string(who),
                         .text = std::move(text),
                         .seq = ++s_->seq,
                         .publicText = std::move(publicText)});
    // Drops from the front, where the oldest events are: at 101 entries, end - 100 is the second
    // one, so one goes.
    if (list.size() > kKeep) list.erase(list.begin(), list.end() - kKeep);
    // The copied pointers keep the signals alive after the lock is released. A watcher cancelled
    // in between may still get this one notification.
    watch = s_->watch;
  }
  for (const auto& sig : watch) sig->Notify();
}

std::vector<Event> eventLog::events(const std::string& id, uint64_t after) const {
  MutexLock lock(s_->mu);
  std::vector<Event> out;
  auto it = s_->byID.find(id);
  if (it == s_->byID.end()) return out;
  // Numbers are given out and appended under the same lock, so the list is already in ascending
  // order.
  for (const auto& e : it->second) {
    if (e.seq > after) out.push_back(e);
  }
  return out;
}

uint64_t eventLog::seq() const {
  MutexLock lock(s_->mu);
  return s_->seq;
}

std::pair<std::shared_ptr<Signal>, std::function<void()>> eventLog::changes() {
  auto sig = std::make_shared<Signal>();
  {
    MutexLock lock(s_->mu);
    s_->watch.push_back(sig);
  }
  std::weak_ptr<state> weak = s_;
  // The raw pointer is only compared, never followed. The watch list owns a reference too, so
  // dropping the returned signal does not end the subscription; calling the function does.
  return {sig, [weak, raw = sig.get()] {
            auto s = weak.lock();
            if (!s) return;
            MutexLock lock(s->mu);
            std::erase_if(s->watch, [raw](const auto& w) { return w.get() == raw; });
          }};
}

}  // namespace varnel::devices
