// A live device viewer on Node's `ws` (testing/peers/device_viewer.js) as a
// child process: what it prints is kept line by line with the time each
// line came, and what the test says is sent as one message.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::testing {

class DeviceViewer {
 public:
  using Clock = LineChild::Clock;

  // Dials `url` with the Origin header `origin` and, when not empty, the
  // Cookie header `cookie`.
  DeviceViewer(const std::string& url, const std::string& origin, const std::string& cookie = "") {
    ProcessOptions o;
    o.argv = {"node", SourceDir() + "/testing/peers/device_viewer.js", url, origin};
    if (!cookie.empty()) o.argv.push_back(cookie);
    o.env = EnvWith(Environ(), {"NODE_PATH=" + NodeModules()});
    o.pipe_stdin = true;
    if (std::string err = viewer_.Start(std::move(o)); !err.empty()) ADD_FAILURE() << err;
  }

  // Sends one text message ("big N": one of N bytes).
  void say(const std::string& line) { viewer_.say(line); }
  // The first line from `from` on that starts with `prefix`; `from` moves
  // past it.
  std::string line(std::string_view prefix, size_t& from) {
    std::optional<LineChild::Line> got;
    bool ok = WaitUntil([&] { return (got = viewer_.next(prefix, from)).has_value(); });
    EXPECT_TRUE(ok) << "no line " << prefix << " after: " << said();
    if (!got) return "";
    at_ = got->at;
    return got->text;
  }
  // When the last line that `line` found came.
  Clock::time_point at() const { return at_; }
  // Everything printed so far, for failure messages.
  std::string said() const { return viewer_.all(); }

 private:
  LineChild viewer_;
  Clock::time_point at_;
};

}  // namespace varnel::testing
