// What the files of the device benchmark share: timing and counting the
// process's own work, the picture of a screen and a manager over one
// simulator that is on, and the parts each file runs.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/workers.h"
#include "internal/devices/device.h"
#include "internal/devices/manager.h"

namespace varnel::devices::devbench {

using Steady = std::chrono::steady_clock;

inline double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

inline long rssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// Reads a child's standard error to its end on a worker, so it never
// blocks on a full pipe.
inline void drainErrors(Workers& w, int fd) {
  (void)w.Start([fd] {
    char b[256];
    while (::read(fd, b, sizeof b) > 0) {
    }
  });
}

// The voluntary context switches of every thread of the process so far,
// and the processor time they used, in microseconds.

inline long voluntarySwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}
inline double cpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// Seconds of a shell command; a negative figure when it failed.
inline double timeCommand(const std::string& command) {
  const auto t0 = Steady::now();
  if (std::system(command.c_str()) != 0) return -1;
  return secondsSince(t0);
}

// A screen-like picture: bands of colour with a little noise, so the PNG
// is neither trivial nor incompressible.
std::string screenPNG(int w, int h);

// One simulator that is on, whose screenshot is the given PNG.
class benchBackend : public backend, public turner {
 public:
  explicit benchBackend(std::string png) : png_(std::move(png)) {}
  Status boot(const Context&, const std::string&) override { return OkStatus(); }
  Status install(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Status launch(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Result<std::vector<Device>> list(const Context&) override {
    return std::vector<Device>{{.id = "ios:A",
                                .name = "iPhone 16",
                                .platform = "ios",
                                .os = "iOS 18.2",
                                .state = "on",
                                .kind = "phone"}};
  }
  Status openURL(const Context&, const std::string&, const std::string&) override { return OkStatus(); }
  Status press(const Context&, const std::string&, const std::shared_ptr<devices::screen>&,
               const std::string&) override {
    return OkStatus();
  }
  Result<std::shared_ptr<devices::screen>> screen(const Context&, const std::string&) override {
    if (screen_) return screen_;
    return Fail(Error("no screen"));
  }
  Result<std::string> screenshot(const Context&, const std::string&) override { return png_; }
  Status shutdown(const Context&, const std::string&) override { return OkStatus(); }
  Status typeText(const Context&, const std::string&, const std::shared_ptr<devices::screen>&,
                  const std::string&) override {
    return OkStatus();
  }
  backendAbilities abilities() override { return {.turns = this}; }
  int turn(const std::string&) override { return turns.load(); }

  std::atomic<int> turns{0};
  std::shared_ptr<devices::screen> screen_;

 private:
  const std::string png_;
};

std::shared_ptr<Manager> benchManager(const std::string& png, benchBackend** made);

// K and D packets from the stand-in simview through the video hub to a
// local viewer, beside a plain Beast server (devices_bench_video.cc).
void benchVideoViewer();
// artifact::Hash beside sha256sum, and the memory an app adds on its way
// (devices_bench_files.cc).
void benchHash();
void benchAppMemory();

}  // namespace varnel::devices::devbench
