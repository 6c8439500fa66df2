// Debian's headless Chromium for the browser tests: started with the flags
// this kind of machine needs, on a fresh profile folder, its DevTools
// address read from its "DevTools listening on" line. --no-sandbox is
// passed only when the tests run as root, where Chromium will not start
// without it.
//
// Every Chromium dies with the test process that started it, also when that
// process crashes or is killed: the browser process gets SIGKILL when its
// parent goes (PR_SET_PDEATHSIG, through setpriv), and a guard process
// waiting on a pipe only the test holds kills Chromium's whole process group
// (its renderers, zygotes and helpers) when the pipe closes. Linux sends the
// parent-death signal when the *thread* that forked ends, so the browser is
// forked from one launcher thread that lives as long as the process, never
// from a test's own short-lived thread.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

inline std::string ChromiumPath() {
  const char* env = std::getenv("VARNEL_TEST_CHROMIUM");
  return env && *env ? env : "/usr/bin/chromium";
}

inline bool HaveChromium() { return ::access(ChromiumPath().c_str(), X_OK) == 0; }

// Writes `dir`/chromium: the browser with the flags this machine needs
// (and --no-sandbox only as root), tied to its parent's life.
inline std::string ChromiumWrapper(const std::string& dir) {
  const std::string path = dir + "/chromium";
  std::string script = "#!/bin/sh\nexec setpriv --pdeathsig KILL " + ChromiumPath();
  if (::geteuid() == 0) script += " --no-sandbox";
  script +=
      " --disable-quic --disable-background-networking --disable-component-update --disable-sync \"$@\"\n";
  WriteFile(path, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Starts a process from the one thread that lives as long as the test
// process, so that a parent-death signal fires only when the process ends.
inline Result<std::unique_ptr<Process>> StartFromLauncher(ProcessOptions o) {
  struct Launcher {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    Launcher() {
      std::thread([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return !jobs.empty(); });
            job = std::move(jobs.front());
            jobs.pop_front();
          }
          job();
        }
      }).detach();
    }
  };
  // Never destroyed: its thread must outlive every process it started.
  static Launcher* launcher = new Launcher();
  auto done = std::make_shared<std::promise<Result<std::unique_ptr<Process>>>>();
  auto answer = done->get_future();
  {
    std::lock_guard lock(launcher->mu);
    launcher->jobs.push_back([done, o = std::move(o)]() mutable {
      done->set_value(Process::Start(Context::Background(), std::move(o)));
    });
  }
  launcher->cv.notify_one();
  return answer.get();
}

class Chromium {
 public:
  // Starts it; nullptr (with `why` set) when it does not come up in 60 s.
  static std::unique_ptr<Chromium> Start(std::string* why = nullptr, std::vector<std::string> extra = {}) {
    auto c = std::unique_ptr<Chromium>(new Chromium());
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--pdeathsig",
                                     "KILL",
                                     "--",
                                     ChromiumPath(),
                                     "--headless=new",
                                     "--remote-debugging-port=0",
                                     "--remote-allow-origins=*",
                                     "--user-data-dir=" + MakeTempDir("chromium"),
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--window-size=1000,800"};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    for (std::string& e : extra) argv.push_back(std::move(e));
    argv.push_back("about:blank");
    auto p = StartFromLauncher(
        {.argv = argv, .group = ProcessGroup::kNewGroup, .pipe_stderr = true, .error_tail = 4096});
    if (!p) {
      if (why) *why = p.error().message();
      return nullptr;
    }
    c->proc_ = std::move(*p);
    // The guard: its standard input is a pipe whose writing end only this
    // process holds, so it reads end of file exactly when this process is
    // gone, and then kills the browser's group. It is in a group of its own.
    auto guard = Process::Start(Context::Background(),
                                {.argv = {"/bin/sh", "-c", "read -r _; kill -KILL -- -\"$0\" 2>/dev/null",
                                          std::to_string(c->proc_->Pgid())},
                                 .group = ProcessGroup::kNewGroup,
                                 .pipe_stdin = true});
    if (!guard) {
      if (why) *why = "the guard of chromium did not start: " + guard.error().message();
      return nullptr;
    }
    c->guard_ = std::move(*guard);
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const int fd = c->proc_->StderrFd();
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      constexpr std::string_view kLine = "DevTools listening on ";
      if (size_t at = seen.find(kLine); at != std::string::npos) {
        size_t end = seen.find('\n', at);
        if (end == std::string::npos) continue;
        c->url_ = seen.substr(at + kLine.size(), end - at - kLine.size());
        while (!c->url_.empty() && (c->url_.back() == '\r' || c->url_.back() == ' ')) c->url_.pop_back();
        // Chromium goes on writing there: keep the pipe drained.
        c->drain_ = std::jthread([fd] {
          char b[4096];
          while (::read(fd, b, sizeof b) > 0) {
          }
        });
        return c;
      }
    }
    if (why) *why = "chromium did not say where DevTools listens: " + seen;
    return nullptr;  // the destructor kills what started
  }

  ~Chromium() {
    // The guard first, so it never signals a group id that was freed.
    if (guard_) {
      guard_->KillGroup();
      (void)guard_->Wait();
    }
    if (proc_) {
      proc_->Terminate(std::chrono::seconds(2));
      (void)proc_->Wait();
      proc_->KillGroup();  // its helpers hold the error pipe open
    }
  }

  // ws://127.0.0.1:<port>/devtools/browser/<id>
  const std::string& DevToolsURL() const { return url_; }
  pid_t Pid() const { return proc_->Pid(); }

 private:
  Chromium() = default;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<Process> guard_;
  std::string url_;
  std::jthread drain_;
};

}  // namespace varnel::testing
