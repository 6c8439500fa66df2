// A live device viewer on Node's `ws` (testing/peers/device_viewer.js) as a
// child process: what it prints is kept line by line with the time each
// line came, and what the test says is sent as one message.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/workers.h"
#include "testing/support.h"

namespace varnel::testing {

class DeviceViewer {
 public:
  using Clock = std::chrono::steady_clock;

  // Dials `url` with the Origin header `origin` and, when not empty, the
  // Cookie header `cookie`.
  DeviceViewer(const std::string& url, const std::string& origin, const std::string& cookie = "") {
    ProcessOptions o;
    o.argv = {"node", SourceDir() + "/testing/peers/device_viewer.js", url, origin};
    if (!cookie.empty()) o.argv.push_back(cookie);
    o.env = EnvWith(Environ(), {"NODE_PATH=" + NodeModules()});
    o.pipe_stdout = true;
    o.pipe_stdin = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    // The reader ends at the viewer's end of output, which the destructor
    // brings about before the workers are joined.
    Status st = reader_.Start([this] {
      std::string pending;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          MutexLock lock(mu_);
          lines_.push_back({pending.substr(0, nl), Clock::now()});
        }
      }
    });
    EXPECT_TRUE(st) << st.error().message();
  }
  ~DeviceViewer() {
    if (proc_) proc_->KillGroup();
    reader_.JoinAll();
  }
  DeviceViewer(const DeviceViewer&) = delete;
  DeviceViewer& operator=(const DeviceViewer&) = delete;

  // Sends one text message ("big N": one of N bytes).
  void say(const std::string& line) {
    if (proc_) (void)proc_->WriteStdin(line + "\n");
  }
  // The first line from `from` on that starts with `prefix`; `from` moves
  // past it.
  std::string line(std::string_view prefix, size_t& from) {
    std::string got;
    bool ok = WaitUntil([&] {
      MutexLock lock(mu_);
      for (; from < lines_.size(); ++from) {
        if (lines_[from].first.starts_with(prefix)) {
          got = lines_[from].first;
          at_ = lines_[from].second;
          ++from;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no line " << prefix << " after: " << said();
    return got;
  }
  // When the last line that `line` found came.
  Clock::time_point at() const { return at_; }
  // Everything printed so far, for failure messages.
  std::string said() {
    MutexLock lock(mu_);
    std::string all;
    for (const auto& [text, when] : lines_) all += text.substr(0, 200) + "\n";
    return all;
  }

 private:
  std::unique_ptr<Process> proc_;
  Mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_ VARNEL_GUARDED_BY(mu_);
  Clock::time_point at_;
  Workers reader_;  // last: joined before what the reader uses goes
};

}  // namespace varnel::testing
