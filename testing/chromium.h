// Debian's headless Chromium for the browser tests: started with the flags
// this kind of machine needs, on a fresh profile folder, its DevTools
// address read from its "DevTools listening on" line. --no-sandbox is
// passed only when the tests run as root, where Chromium will not start
// without it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <memory>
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

class Chromium {
 public:
  // Starts it; nullptr (with `why` set) when it does not come up in 60 s.
  static std::unique_ptr<Chromium> Start(std::string* why = nullptr) {
    auto c = std::unique_ptr<Chromium>(new Chromium());
    std::vector<std::string> argv = {ChromiumPath(),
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
    argv.push_back("about:blank");
    auto p = Process::Start(Context::Background(), {.argv = argv, .pipe_stderr = true, .error_tail = 4096});
    if (!p) {
      if (why) *why = p.error().message();
      return nullptr;
    }
    c->proc_ = std::move(*p);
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
    c->proc_->Terminate(std::chrono::seconds(2));
    return nullptr;
  }

  ~Chromium() {
    if (proc_) {
      proc_->Terminate(std::chrono::seconds(2));
      (void)proc_->Wait();
      proc_->KillGroup();  // its helpers hold the error pipe open
    }
  }

  // ws://127.0.0.1:<port>/devtools/browser/<id>
  const std::string& DevToolsURL() const { return url_; }

 private:
  Chromium() = default;
  std::unique_ptr<Process> proc_;
  std::string url_;
  std::jthread drain_;
};

}  // namespace varnel::testing
