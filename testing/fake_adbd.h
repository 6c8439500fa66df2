// Debian's adb with the stand-in device of testing/fakeadbd: an adb server
// of the test's own on a free port (through ANDROID_ADB_SERVER_PORT, which
// every adb the test runs inherits) and the device attached to it by
// `adb connect`, as a wireless phone. The server is ended with
// `adb kill-server` on that port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace varnel::testing {

class RealAdb {
 public:
  static constexpr const char* kAdb = "/usr/bin/adb";
  static bool Here() { return std::filesystem::exists(kAdb); }

  // Starts the stand-in device with the folder of its device commands and
  // attaches it; false with why when it cannot.
  bool Start(const std::string& fakeadbd, const std::string& bin, std::string* why) {
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(freePort()).c_str(), 1);
    auto p = Process::Start(Context::Background(),
                            {.argv = {fakeadbd, bin}, .pipe_stdin = true, .pipe_stdout = true});
    if (!p) {
      *why = p.error().message();
      return false;
    }
    device_ = std::move(*p);
    std::string said;
    char c = 0;
    while (::read(device_->StdoutFd(), &c, 1) == 1 && c != '\n') said.push_back(c);
    if (!said.starts_with("port ")) {
      *why = "fakeadbd said " + said;
      return false;
    }
    serial_ = "127.0.0.1:" + said.substr(5);
    auto connected = adb({"connect", serial_});
    if (connected.find("connected to " + serial_) == std::string::npos) {
      *why = "adb connect said " + connected;
      return false;
    }
    (void)adb({"-s", serial_, "wait-for-device"});
    return true;
  }
  ~RealAdb() {
    (void)adb({"kill-server"});
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    if (device_) {
      device_->CloseStdin();
      device_->Terminate(seconds(2));
      (void)device_->Wait();
    }
  }
  // The phone's adb serial, "127.0.0.1:<port>".
  const std::string& serial() const { return serial_; }

  // adb's standard output and error for these arguments, within a minute.
  static std::string adb(std::vector<std::string> args) {
    args.insert(args.begin(), kAdb);
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
    auto r = Run(ctx, {.argv = std::move(args)});
    return r ? r->out + r->err : r.error().message();
  }

 private:
  // A loopback port free now, below the range the kernel picks ports from
  // itself: adb binds it only later, and a port the kernel picked and let
  // go could go to the next program that asks it for one meanwhile.
  static int freePort() {
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%d", &low) != 1) low = 32768;
      std::fclose(f);
    }
    std::mt19937 pick{std::random_device{}()};
    for (int tries = 0; low > kLowest + 1 && tries < 200; ++tries) {
      const int port = std::uniform_int_distribution<int>(kLowest, low - 1)(pick);
      if (bindable(port)) return port;
    }
    return bindable(0);
  }
  // The port bound (the kernel's pick for 0), or 0 when it could not be.
  static int bindable(int port) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t alen = sizeof a;
    int bound = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen) == 0)
      bound = ntohs(a.sin_port);
    ::close(probe);
    return bound;
  }
  static constexpr int kLowest = 10000;

  std::unique_ptr<Process> device_;
  std::string serial_;
};

}  // namespace varnel::testing
