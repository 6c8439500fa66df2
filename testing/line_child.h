// A peer program a test talks to (a Node or Go peer, a viewer): its standard
// output is read line by line on a worker, each line with the time it came,
// so the test can wait for what it prints. The child is killed with its
// group when the peer goes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/workers.h"
#include "testing/support.h"

namespace varnel::testing {

class LineChild {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  LineChild() = default;
  // Starts `o` with its standard output piped; `started()` says whether it ran.
  explicit LineChild(ProcessOptions o) { Start(std::move(o)); }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  ~LineChild() {
    if (proc_) {
      proc_->KillGroup();
      (void)proc_->Wait();
    }
    // The pipe ends with the child, which ends the reader.
    reader_.JoinAll();
  }

  // The error when the program could not start, else "".
  std::string Start(ProcessOptions o) {
    o.pipe_stdout = true;
    // Its own group, so whatever it starts goes with it.
    if (o.group == ProcessGroup::kInherit) o.group = ProcessGroup::kNewGroup;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) return p.error().message();
    proc_ = std::move(*p);
    if (Status st = reader_.Start([this] { readLines(); }); !st) return st.error().message();
    return "";
  }

  bool started() const { return proc_ != nullptr; }
  Process& proc() { return *proc_; }
  const Process& proc() const { return *proc_; }
  bool exited() const { return proc_ == nullptr || proc_->Exited(); }
  // One line to the program's standard input (started with pipe_stdin).
  void say(std::string_view line) {
    if (proc_) (void)proc_->WriteStdin(std::string(line) + "\n");
  }

  std::vector<std::string> lines() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const Line& l : lines_) out.push_back(l.text);
    return out;
  }
  // The first line that starts with `prefix`, or "".
  std::string first(std::string_view prefix) const {
    MutexLock lock(mu_);
    for (const Line& l : lines_)
      if (l.text.starts_with(prefix)) return l.text;
    return "";
  }
  int count(std::string_view prefix) const {
    MutexLock lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const Line& l) { return l.text.starts_with(prefix); }));
  }
  // The first line from `from` on that starts with `prefix`, moving `from`
  // past it; nothing when none has come yet (`from` then stands at the end).
  std::optional<Line> next(std::string_view prefix, size_t& from) const {
    MutexLock lock(mu_);
    for (; from < lines_.size(); ++from)
      if (lines_[from].text.starts_with(prefix)) return lines_[from++];
    return std::nullopt;
  }
  // The first line that starts with `prefix`, waited for until it comes, the
  // program ends or `limit` passes; "" when none came.
  std::string waitFirst(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string got;
    WaitUntil(
        [&] {
          got = first(prefix);
          return !got.empty() || exited();
        },
        limit);
    if (got.empty()) got = first(prefix);
    return got;
  }
  // Every line so far, each cut to 200 characters, for failure messages.
  std::string all() const {
    MutexLock lock(mu_);
    std::string s;
    for (const Line& l : lines_) s += l.text.substr(0, 200) + "\n";
    return s;
  }

 private:
  void readLines() {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = ::read(proc_->StdoutFd(), buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        MutexLock lock(mu_);
        lines_.push_back({pending.substr(0, nl), Clock::now()});
      }
    }
  }

  std::unique_ptr<Process> proc_;
  mutable Mutex mu_;
  std::vector<Line> lines_ VARNEL_GUARDED_BY(mu_);
  Workers reader_;  // last: joined before what the reader uses goes
};

}  // namespace varnel::testing
