// The child processes of sign-ins: a login program in a session of its own
// whose output lines feed a bounded tail and the driver, and a watcher that
// finds the first acceptable sign-in link in what the program prints or
// tries to open in a browser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"
#include "internal/signin/flow.h"

namespace varnel::signin {

// The text without terminal control sequences, bell-ended operating-system
// commands and carriage returns.
std::string Plain(std::string_view text);
// The https links of a text, in order.
std::vector<std::string> FindLinks(std::string_view text);
// The text with every https link written "[link]".
std::string HideLinks(std::string_view text);

// The last n lines of an output, cleaned and trimmed, joined with line
// feeds.
std::string LastLines(std::string_view output, size_t n);

// The newest `max` bytes of what was appended.
class Tail {
 public:
  explicit Tail(size_t max) : max_(max) {}
  void append(std::string_view text) VARNEL_EXCLUDES(mu_);
  std::string text() const VARNEL_EXCLUDES(mu_);

 private:
  const size_t max_;
  mutable Mutex mu_;
  std::string data_ VARNEL_GUARDED_BY(mu_);
};

using LineFunc = std::function<void(const std::string& line)>;

struct ProcOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  LineFunc on_out;  // may be empty
  LineFunc on_err;  // may be empty
  size_t tail = 8192;
  Duration kill_wait = seconds(5);
};

// A login program leading a session of its own, both output streams read
// line by line into the tail.
class Proc {
 public:
  static Result<std::unique_ptr<Proc>> Start(const Context& ctx, ProcOptions opts);
  // Ends the program as kill does.
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  Status write(std::string_view text) { return p_->WriteStdin(text); }
  // Closes its input, kills its group and waits for the end a while.
  void kill();
  // Closed once both streams ended and the program was waited for.
  const Latch& exited() const { return exited_; }
  Latch& exited() { return exited_; }
  // The wait's result; read only once exited is closed.
  const Result<ExitStatus>& status() const { return status_; }
  // The last n lines of the output, cleaned, links hidden.
  std::string lastLines(size_t n) const;
  pid_t pgid() const { return p_->Pgid(); }

 private:
  Proc(std::unique_ptr<Process> p, ProcOptions opts);
  void read(int fd, const LineFunc& fn);

  std::unique_ptr<Process> p_;
  const ProcOptions o_;
  Tail tail_;
  Latch exited_;
  Result<ExitStatus> status_{ExitStatus{}};
  std::thread out_, err_, waiter_;
};

// Finds the first link its test accepts.
class LinkWatcher {
 public:
  // The host of an acceptable link.
  using Accept = std::function<std::optional<std::string>(const std::string& link)>;
  explicit LinkWatcher(Accept accept) : accept_(std::move(accept)) {}
  // A watcher whose test is the sign-in link test with those hosts.
  static std::unique_ptr<LinkWatcher> ForHosts(std::vector<std::string> hosts);

  void line(const std::string& text);
  void see(const std::string& link) VARNEL_EXCLUDES(mu_);
  // Offers the catcher's links at once and every 100 ms until ctx ends.
  void poll(const Context& ctx, const URLCatcher& catcher);
  // The link and its host, once found.
  Queue<std::pair<std::string, std::string>>& found() { return found_; }

 private:
  const Accept accept_;
  Queue<std::pair<std::string, std::string>> found_{1};
  Mutex mu_;
  bool reported_ VARNEL_GUARDED_BY(mu_) = false;
};

// Offers a catcher's links to a watcher on a task of its own (LinkWatcher's
// poll) until it goes.
class CatcherPoll {
 public:
  // Fails when the task cannot start.
  static Result<std::unique_ptr<CatcherPoll>> Start(const Context& ctx, LinkWatcher& watcher,
                                                    const URLCatcher& catcher);
  ~CatcherPoll();
  CatcherPoll(const CatcherPoll&) = delete;
  CatcherPoll& operator=(const CatcherPoll&) = delete;

 private:
  explicit CatcherPoll(const Context& ctx) : ctx_(WithCancel(ctx)) {}
  ScopedContext ctx_;
  std::thread task_;
};

// The loop of link-based logins: shows the link the watcher finds, writes
// codes typed back (trimmed, with a line feed) when `accepts_code`, and once
// the program ended well sets "verifying" and runs the check. A program
// that failed ends the flow with its last lines.
Result<std::string> WaitForLogin(const Context& ctx, Flow& flow, Proc& proc, LinkWatcher& watcher,
                                 bool accepts_code, const std::function<Result<std::string>()>& check);

}  // namespace varnel::signin
