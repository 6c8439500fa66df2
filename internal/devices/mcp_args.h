// The device tools' argument records; the keys and the schemas are the
// agents' contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/record.h"

namespace varnel::devices::mcpargs {

// The record of a tool that takes no arguments; the agent sends an empty object, as the test does
// for device_list.
struct noArgs {};
VARNEL_RECORD(noArgs);

struct deviceArgs {
  std::string device;
};
VARNEL_RECORD(deviceArgs, FIELD(device));

// The point counts in the pixels of device_screenshot, not the device's own. On a 1179×2556 screen
// shown as 590×1280, the middle is 295, 640. Both numbers are required: leaving out y is refused,
// not read as 0.
struct tapArgs {
  std::string device;
  double x = 0;
  double y = 0;
};
VARNEL_RECORD(tapArgs, FIELD(device), FIELD(x), FIELD(y));

struct swipeArgs {
  std::string device;
  double from_x = 0;
  double from_y = 0;
  double to_x = 0;
  double to_y = 0;
  // Optional, so a swipe without a duration stays distinct from one that gives 0.
  std::optional<int64_t> duration_ms;
};
VARNEL_RECORD(swipeArgs, FIELD(device), FIELD(from_x), FIELD(from_y), FIELD(to_x), FIELD(to_y),
              FIELD_OMIT(duration_ms));

struct typeArgs {
  std::string device;
  std::string text;
};
VARNEL_RECORD(typeArgs, FIELD(device), FIELD(text));

struct pressArgs {
  std::string device;
  std::string button;
};
VARNEL_RECORD(pressArgs, FIELD(device), FIELD(button));

struct launchArgs {
  std::string device;
  std::string app;
};
VARNEL_RECORD(launchArgs, FIELD(device), FIELD(app));

struct urlArgs {
  std::string device;
  std::string url;
};
VARNEL_RECORD(urlArgs, FIELD(device), FIELD(url));

struct installArgs {
  std::string device;
  std::string path;
};
VARNEL_RECORD(installArgs, FIELD(device), FIELD(path));

struct settingArgs {
  std::string device;
  std::optional<std::string> key;
  std::optional<std::string> value;
};
VARNEL_RECORD(settingArgs, FIELD(device), FIELD_OMIT(key), FIELD_OMIT(value));

// Only the device is required. A call with nothing else is accepted and sets the location to 0, 0,
// which the test in mcp_test.cc expects.
struct locationArgs {
  std::string device;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<bool> clear;
};
VARNEL_RECORD(locationArgs, FIELD(device), FIELD_OMIT(latitude), FIELD_OMIT(longitude), FIELD_OMIT(clear));

// The record takes whatever strings come as action and service; it sets no list of permitted
// words.
struct permissionArgs {
  std::string device;
  std::string action;
  std::string service;
  std::optional<std::string> app;
};
VARNEL_RECORD(permissionArgs, FIELD(device), FIELD(action), FIELD(service), FIELD_OMIT(app));

// A push needs its text; app and title can be left out.
struct pushArgs {
  std::string device;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::string text;
};
VARNEL_RECORD(pushArgs, FIELD(device), FIELD_OMIT(app), FIELD_OMIT(title), FIELD(text));

}  // namespace varnel::devices::mcpargs
