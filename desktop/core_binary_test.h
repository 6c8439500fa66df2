// What the end-to-end tests of the built varnel-core share: a home of its
// own for each run, the core running in the background on a profile folder,
// and what /proc tells of it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop::corebin {

using testing::WaitUntil;

constexpr char kBinary[] = VARNEL_CORE_BINARY;

// A home and configuration folder of its own for each run, and nothing of
// ours that the core reads.
struct Home {
  Home() : root(testing::MakeTempDir("core")) {
    std::filesystem::create_directories(root + "/home");
    std::filesystem::create_directories(root + "/config");
  }
  EnvList env(EnvList extra = {}) const {
    EnvList base =
        EnvWithout(Environ(), {"VARNEL_DESKTOP_PROFILE", "VARNEL_DESKTOP_DIR",
                               "VARNEL_DESKTOP_KEYRING_SERVICE", "VARNEL_UPDATE_MARKER",
                               "VARNEL_DESKTOP_DEV_FILE", "VARNEL_HUB", "DBUS_SESSION_BUS_ADDRESS"});
    extra.push_back("HOME=" + root + "/home");
    extra.push_back("XDG_CONFIG_HOME=" + root + "/config");
    return EnvWith(std::move(base), std::move(extra));
  }
  std::string root;
};

inline RunOutput runProgram(const std::string& program, const EnvList& env,
                            std::vector<std::string> args = {}) {
  args.insert(args.begin(), program);
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  auto out = Run(ctx, {.argv = args, .env = env});
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : RunOutput{};
}
inline RunOutput run(const EnvList& env, std::vector<std::string> args = {}) {
  return runProgram(kBinary, env, std::move(args));
}

// A core that runs in the background on `dir`.
struct Core {
  Core(const Home& home, std::string profile_dir, std::vector<std::string> args = {}, EnvList extra = {})
      : dir(std::move(profile_dir)) {
    args.insert(args.begin(), kBinary);
    extra.push_back("VARNEL_DESKTOP_DIR=" + dir);
    auto p = Process::Start(Context::Background(), {.argv = args, .env = home.env(std::move(extra))});
    EXPECT_TRUE(p) << p.error().message();
    proc = std::move(*p);
  }
  // Until core.json names it and its start is logged.
  bool started() {
    return WaitUntil([&] {
      auto f = testing::ReadCoreFile(dir);
      return f && f->pid == proc->Pid() && log().find("desktop: the core started") != std::string::npos;
    });
  }
  std::string log() const {
    auto text = ReadFile(dir + "/varnel.log");
    return text ? *text : "";
  }
  // The exit code, or -1 when it did not end within `limit`.
  int exit(Duration limit = seconds(30)) {
    ScopedContext ctx(WithTimeout(Context::Background(), limit));
    if (!proc->WaitNoReap(ctx)) return -1;
    auto st = proc->Wait();
    return st && st->signal == 0 ? st->code : -1;
  }
  std::string dir;
  std::unique_ptr<Process> proc;
};

// Whether the process ignores (SigIgn) or catches (SigCgt) the signal, as
// Linux reports it: the wait loop has begun once both hold.
inline bool signalState(pid_t pid, const char* field, int sig) {
  std::string status = testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + std::strlen(field) + 1), nullptr, 16);
  return (mask >> (sig - 1)) & 1;
}
inline bool waiting(pid_t pid) {
  return WaitUntil([&] { return signalState(pid, "SigIgn", SIGHUP) && signalState(pid, "SigCgt", SIGTERM); });
}

// How many entries /proc/<pid>/<what> holds: open descriptors ("fd") or
// threads ("task").
inline int countOf(pid_t pid, const char* what) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Sets a limit of the running core, as `ulimit` would have before its start.
// The sanitizers reserve their shadow memory when the program starts, so an
// address-space cap can only come afterwards.
inline bool capLimit(pid_t pid, int resource, rlim_t value) {
  rlimit lim{.rlim_cur = value, .rlim_max = value};
  return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &lim, nullptr) == 0;
}

// Connections to 127.0.0.1:port that send `first` (nothing when empty) and
// then nothing more, until closed.
struct Idle {
  Idle(int port, int n, const std::string& first = "") {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        fds.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~Idle() { Close(); }
  void Close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

// The inodes of the sockets `pid` has open.
inline std::set<std::string> socketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(e.path(), gone).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace varnel::desktop::corebin
