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

#include <filesystem>
#include <memory>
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
  static int freePort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    (void)::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
    ::close(probe);
    return ntohs(a.sin_port);
  }

  std::unique_ptr<Process> device_;
  std::string serial_;
};

}  // namespace varnel::testing
