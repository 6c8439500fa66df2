// The records that cross the shell link, declared once in their key order.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/record.h"

namespace varnel::desktop::shelllink {

// core.json: how the shell (and a second core) finds this core.
struct State {
  std::string addr;    // "127.0.0.1:<port>"
  std::string secret;  // 52 base32 characters, fresh at every Start
  int64_t pid = 0;
  std::string version;
  friend bool operator==(const State&, const State&) = default;
};
VARNEL_RECORD(State, FIELD(addr), FIELD(secret), FIELD(pid), FIELD(version));

// Every line after the first, both ways.
struct Message {
  std::string id;  // set on a request that wants an answer, echoed in it
  std::string kind;
  RawJson data;
  std::string error;
};
VARNEL_RECORD(Message, FIELD_OMIT(id), FIELD(kind), FIELD_OMIT(data), FIELD_OMIT(error));

// The shell's first line.
struct FirstLine {
  std::string secret;
  bool probe = false;
};
VARNEL_RECORD(FirstLine, FIELD(secret), FIELD_OMIT(probe));

// The data of "welcome"; a probe gets the version alone.
struct Welcome {
  std::string version;
  RawJson shell;
};
VARNEL_RECORD(Welcome, FIELD(version), FIELD_OMIT(shell));

// The core's status as the link is told it (Changed).
struct CoreStatus {
  std::string phase;
  std::string line;
  int64_t working = 0;
  int64_t waiting = 0;
  bool paused = false;
  std::string hub;
  std::string badge;  // "" when none
};

// The data of "status".
struct ShellStatus {
  std::string line;
  std::string phase;
  bool paused = false;
  int64_t working = 0;
  int64_t waiting = 0;
  std::string badge;
  std::string hub;
  bool notify = false;
  bool awake = false;
  bool ports = false;
};
VARNEL_RECORD(ShellStatus, FIELD(line), FIELD(phase), FIELD(paused), FIELD(working), FIELD(waiting),
              FIELD(badge), FIELD(hub), FIELD(notify), FIELD(awake), FIELD(ports));

// The data of "notify": all five keys always present.
struct Notification {
  std::string id;
  std::string title;
  std::string body;
  std::string path;
  std::string tag;
};
VARNEL_RECORD(Notification, FIELD(id), FIELD(title), FIELD(body), FIELD(path), FIELD(tag));

struct UrlData {
  std::string url;
};
VARNEL_RECORD(UrlData, FIELD(url));
struct PathData {
  std::string path;
};
VARNEL_RECORD(PathData, FIELD(path));
struct TextData {
  std::string text;
};
VARNEL_RECORD(TextData, FIELD(text));
struct OnData {
  bool on = false;
};
VARNEL_RECORD(OnData, FIELD(on));

}  // namespace varnel::desktop::shelllink
