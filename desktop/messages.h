// The records of the shell's messages, keys in the shell's order. Every key
// is read leniently: a missing key is empty, false or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/internal/frame/frame.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop {

// The data of "hello".
struct Hello {
  int64_t pid = 0;
  bool open_at_login = false;
  bool focused = false;
  std::vector<frame::Rect> screens;
  std::vector<std::string> args;
  std::string path;
};
VARNEL_RECORD(Hello, FIELD(pid), FIELD(open_at_login), FIELD(focused), FIELD(screens), FIELD(args),
              FIELD(path));

struct HelloAnswer {
  frame::Rect frame;
};
VARNEL_RECORD(HelloAnswer, FIELD(frame));

struct StopRequest {
  bool if_idle = false;
};
VARNEL_RECORD(StopRequest, FIELD(if_idle));

struct StopAnswer {
  bool stopped = false;
};
VARNEL_RECORD(StopAnswer, FIELD(stopped));

// The data of "screen_end": a remote viewer, or "" for every viewer.
struct ScreenEnd {
  std::string id;
};
VARNEL_RECORD(ScreenEnd, FIELD(id));

// The data of "device_end".
struct DeviceEnd {
  std::string device;
};
VARNEL_RECORD(DeviceEnd, FIELD(device));

// What every new shell gets inside the link's welcome.
struct WelcomeRecord {
  std::string title;
  std::string app_id;
  bool dev = false;
  std::string about;
  std::string appearance;
  std::string origin;
  frame::Limits limits;
};
VARNEL_RECORD(WelcomeRecord, FIELD(title), FIELD(app_id), FIELD(dev), FIELD(about), FIELD(appearance),
              FIELD(origin), FIELD(limits));

// A message's data as a record: empty data is the record with every member
// at its zero.
template <typename T>
Result<T> Decode(const RawJson& data) {
  if (data.empty()) return T{};
  return DecodeJson<T>(data.text);
}

}  // namespace varnel::desktop
