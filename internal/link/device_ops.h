// The hub link's records of device operations from other computers: one
// operation with the grant it runs under, an app to install, the answer
// and one device of a list; and the records of sending an app build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/devices.h"

namespace varnel::link {

// An app to install: a path on the computer that hosts the device, or a
// build another computer sent through the hub under a ticket.
struct InstallApp {
  std::string path;
  // The folders the path must lie in.
  std::vector<std::string> dirs;
  std::string ticket;
  // The sent build's file name, size in bytes and SHA-256 in hexadecimal.
  std::string name;
  int64_t size = 0;
  std::string sha256;

  friend bool operator==(const InstallApp&, const InstallApp&) = default;
};
VARNEL_RECORD(InstallApp, FIELD_OMIT(path), FIELD_OMIT(dirs), FIELD_OMIT(ticket), FIELD_OMIT(name),
              FIELD_OMIT(size), FIELD_OMIT(sha256));

// The sub-record "devices" of a "devices" request.
struct DeviceOp {
  std::string op;
  std::string device;
  DeviceGrant grant;
  // "list" for the owner's settings view: phones not offered are listed
  // too, with each device's watchers.
  bool settings = false;
  // "tap" and "swipe", in the pixels of the device's agent picture.
  double x = 0;
  double y = 0;
  double to_x = 0;
  double to_y = 0;
  int64_t duration_ms = 0;
  std::string text;
  std::string key;
  std::string app;
  std::string url;
  int64_t lines = 0;
  // "open": start the device when it is off.
  bool boot = false;
  // "close": stop the device when this party started it.
  bool shutdown = false;
  // "end": the person whose use ends, or the computer whose shares end.
  std::string person;
  std::string via;
  std::optional<InstallApp> install;

  friend bool operator==(const DeviceOp&, const DeviceOp&) = default;
};
VARNEL_RECORD(DeviceOp, FIELD(op), FIELD_OMIT(device), FIELD(grant), FIELD_OMIT(settings), FIELD_OMIT(x),
              FIELD_OMIT(y), FIELD_OMIT(to_x), FIELD_OMIT(to_y), FIELD_OMIT(duration_ms), FIELD_OMIT(text),
              FIELD_OMIT(key), FIELD_OMIT(app), FIELD_OMIT(url), FIELD_OMIT(lines), FIELD_OMIT(boot),
              FIELD_OMIT(shutdown), FIELD_OMIT(person), FIELD_OMIT(via), FIELD_OMIT(install));

// One device in a list answer.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::string os;
  std::string state;
  std::string kind;
  bool physical = false;
  std::string model;
  // A phone this computer offers and the party sees.
  bool offered = false;
  std::optional<DeviceHolder> holder;
  // Only in the owner's settings view.
  std::vector<DeviceHolder> watchers;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};
VARNEL_RECORD(DeviceInfo, FIELD(id), FIELD(name), FIELD(platform), FIELD(os), FIELD(state), FIELD_OMIT(kind),
              FIELD_OMIT(physical), FIELD_OMIT(model), FIELD_OMIT(offered), FIELD_OMIT(holder),
              FIELD_OMIT(watchers));

// The data of a "devices" answer.
struct DeviceAnswer {
  std::vector<DeviceInfo> devices;
  std::string problem;
  // "screenshot": the JPEG and its size.
  Bytes image;
  int width = 0;
  int height = 0;
  std::string text;
  std::optional<DeviceHolder> holder;
  std::optional<DeviceHostState> host;

  friend bool operator==(const DeviceAnswer&, const DeviceAnswer&) = default;
};
VARNEL_RECORD(DeviceAnswer, FIELD_OMIT(devices), FIELD_OMIT(problem), FIELD_OMIT(image), FIELD_OMIT(width),
              FIELD_OMIT(height), FIELD_OMIT(text), FIELD_OMIT(holder), FIELD_OMIT(host));

// The sub-record "artifact" of an artifact_send request.
struct ArtifactSend {
  std::string path;
  // The session's folders; the app must lie inside one of them.
  std::vector<std::string> dirs;
  std::string ticket;
  // "android" or "ios".
  std::string platform;
};
VARNEL_RECORD(ArtifactSend, FIELD(path), FIELD(dirs), FIELD(ticket), FIELD(platform));

// The data of an artifact_send answer.
struct ArtifactSent {
  std::string name;
  int64_t size = 0;
  // 64 lower-case hexadecimal digits.
  std::string sha256;
};
VARNEL_RECORD(ArtifactSent, FIELD(name), FIELD(size), FIELD(sha256));

}  // namespace varnel::link
