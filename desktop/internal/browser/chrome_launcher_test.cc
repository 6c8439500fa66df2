// The tests' Chromium dies with the test process that started it, also when
// that process is killed: no browser, renderer or helper is left behind.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "internal/base/env.h"
#include "testing/chromium.h"

namespace varnel::desktop::browser {
namespace {

// Live (not zombie) processes in process group `pgid`.
int liveInGroup(pid_t pgid) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(d);
  return n;
}

// Run by the test below in a child process of its own: starts a Chromium
// from a short-lived thread, says where it is, then waits to be killed.
TEST(ChromiumLauncher, HolderForTheKillTest) {
  const char* holder = std::getenv("VARNEL_CHROMIUM_HOLDER");
  if (!holder || std::string(holder) != "1") GTEST_SKIP() << "run by DiesWithAKilledTestProcess";
  std::unique_ptr<varnel::testing::Chromium> c;
  std::string why;
  // The thread that asked for it ends at once: the browser must outlive it.
  std::thread([&] { c = varnel::testing::Chromium::Start(&why); }).join();
  ASSERT_TRUE(c) << why;
  std::cout << "PGID " << c->Pid() << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

TEST(ChromiumLauncher, DiesWithAKilledTestProcess) {
  if (!varnel::testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  auto holder =
      Process::Start(Context::Background(),
                     {.argv = {"/proc/self/exe", "--gtest_filter=ChromiumLauncher.HolderForTheKillTest"},
                      .env = EnvWith(Environ(), {"VARNEL_CHROMIUM_HOLDER=1"}),
                      .pipe_stdin = true,
                      .pipe_stdout = true});
  ASSERT_TRUE(holder) << holder.error().message();
  std::string out;
  pid_t pgid = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (pgid == 0 && std::chrono::steady_clock::now() < until) {
    pollfd pfd{(*holder)->StdoutFd(), POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    char buf[512];
    ssize_t n = ::read((*holder)->StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (size_t at = out.find("PGID "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      pgid = std::stoi(out.substr(at + 5));
    }
  }
  ASSERT_GT(pgid, 0) << out;
  // Chromium's renderers and helpers are up in its group by now.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return liveInGroup(pgid) >= 2; })) << liveInGroup(pgid);
  ASSERT_TRUE((*holder)->SignalProcess(SIGKILL));
  (void)(*holder)->Wait();
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return liveInGroup(pgid) == 0; }, seconds(30)))
      << liveInGroup(pgid) << " still live in chromium's group";
}

}  // namespace
}  // namespace varnel::desktop::browser
