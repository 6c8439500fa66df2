// The DevTools answers and events the tests' browser relays read.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/json.h"
#include "internal/base/record.h"

namespace varnel::testing::devtools {

struct Target {
  std::string targetId;
};
VARNEL_RECORD(Target, FIELD(targetId));
struct Attached {
  std::string sessionId;
};
VARNEL_RECORD(Attached, FIELD(sessionId));
struct History {
  struct Entry {
    int64_t id = 0;
  };
  // A position in entries, counted from zero. The relay adds a step to it and then navigates by
  // the id of the entry found there.
  int64_t currentIndex = 0;
  std::vector<Entry> entries;
};
VARNEL_RECORD(History::Entry, FIELD(id));
VARNEL_RECORD(History, FIELD(currentIndex), FIELD(entries));
struct ConsoleArg {
  std::string type;
  boost::json::value value;
  std::string description;
};
VARNEL_RECORD(ConsoleArg, FIELD(type), FIELD(value), FIELD(description));
struct ConsoleCall {
  std::string type;
  std::vector<ConsoleArg> args;
};
VARNEL_RECORD(ConsoleCall, FIELD(type), FIELD(args));
struct FrameNav {
  struct Frame {
    // The relay takes an empty parentId as the tab's top frame and skips navigations of other
    // frames.
    std::string parentId;
    std::string url;
  };
  Frame frame;
};
VARNEL_RECORD(FrameNav::Frame, FIELD(parentId), FIELD(url));
VARNEL_RECORD(FrameNav, FIELD(frame));
// A console call's arguments as one line, as a window shows it.
inline std::string ConsoleText(const ConsoleCall& call) {
  std::string text;
  for (const ConsoleArg& a : call.args) {
    // Looks at the text so far, not at the position: arguments "" and "x" give "x", while "x" and
    // "" give "x ".
    if (!text.empty()) text += " ";
    // Strings go in bare, without JSON quotes. Other values use the browser's description, and one
    // that has none, such as true, falls back to its JSON text.
    text += a.value.is_string() ? std::string(a.value.get_string())
                                : (a.description.empty() ? WriteJson(a.value) : a.description);
  }
  return text;
}

}  // namespace varnel::testing::devtools
