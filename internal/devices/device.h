// A simulator, emulator or phone, and the contract of the platform
// back-ends that list and drive them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::devices {

class screen;
class toolRunner;

// A back-end's reader of a device's system log.
class logReader {
 public:
  // The log's text; an empty app reads the whole device's. `lines` is 1 to
  // 1000; readers that cannot limit it leave it to the caller.
  virtual Result<std::string> logs(const Context& ctx, const std::string& id, const std::string& app,
                                   int lines) = 0;

 protected:
  ~logReader() = default;
};

inline constexpr std::string_view kIOS = "ios";
inline constexpr std::string_view kAndroid = "android";

// The id of a person's own phone begins with this.
inline constexpr std::string_view kPhonePrefix = "android:phone:";

inline constexpr std::string_view kOn = "on";
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kBooting = "booting";
inline constexpr std::string_view kStopping = "stopping";

// A device screen's outline, in pixels.
struct Shape {
  int width = 0;
  int height = 0;
  double radius = 0;
  double fps = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};
VARNEL_RECORD(Shape, FIELD(width), FIELD(height), FIELD(radius), FIELD_OMIT(fps));

// Ids are "ios:<UDID>", "android:<AVD name>" and "android:phone:<serial>".
struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::string os;
  std::string state;
  // "phone", "tablet", "watch" or "tv".
  std::string kind;
  // A real phone, not a simulator or emulator.
  bool physical = false;
  // How a phone is attached: "usb" or "wifi".
  std::string link;
  std::string model;
  // Why the device cannot be used yet, for people.
  std::string note;
  std::optional<Shape> shape;
  friend bool operator==(const Device&, const Device&) = default;
};
VARNEL_RECORD(Device, FIELD(id), FIELD(name), FIELD(platform), FIELD(os), FIELD(state), FIELD_OMIT(kind),
              FIELD_OMIT(physical), FIELD_OMIT(link), FIELD_OMIT(model), FIELD_OMIT(note), FIELD_OMIT(shape));

// The iOS back-end's picture turning.
class turner {
 public:
  // Clockwise quarter turns, 0 to 3, that show the device's pictures
  // upright.
  virtual int turn(const std::string& id) = 0;

 protected:
  ~turner() = default;
};

// What a back-end offers beyond the ten operations; absent ones are null.
struct backendAbilities {
  turner* turns = nullptr;
  // The platform's device tools (tool.h).
  toolRunner* tools = nullptr;
  logReader* logs = nullptr;
};

// One platform's back-end. Every operation takes the platform-local id (the
// device id after its first ":"), never the whole one.
class backend {
 public:
  virtual ~backend() = default;
  // Returns once the device has started or failed to.
  virtual Status boot(const Context& ctx, const std::string& id) = 0;
  virtual Status install(const Context& ctx, const std::string& id, const std::string& path) = 0;
  virtual Status launch(const Context& ctx, const std::string& id, const std::string& app) = 0;
  // Every device of the platform, whole ids and all fields filled; an error
  // only when the platform's tool fails.
  virtual Result<std::vector<Device>> list(const Context& ctx) = 0;
  virtual Status openURL(const Context& ctx, const std::string& id, const std::string& address) = 0;
  // The screen may be null.
  virtual Status press(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& s,
                       const std::string& button) = 0;
  virtual Result<std::shared_ptr<devices::screen>> screen(const Context& ctx, const std::string& id) = 0;
  // PNG bytes of the whole screen.
  virtual Result<std::string> screenshot(const Context& ctx, const std::string& id) = 0;
  virtual Status shutdown(const Context& ctx, const std::string& id) = 0;
  // The screen may be null.
  virtual Status typeText(const Context& ctx, const std::string& id,
                          const std::shared_ptr<devices::screen>& s, const std::string& text) = 0;
  virtual backendAbilities abilities() { return {}; }
};

}  // namespace varnel::devices
