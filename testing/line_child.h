// A peer program a test talks to (a Node or Go peer, a viewer): its standard
// output is read line by line on a worker, so the test can wait for what it
// prints. The child is killed with its group when the peer goes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

class LineChild {
 public:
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
    if (reader_.joinable()) reader_.join();
  }

  // The error when the program could not start, else "".
  std::string Start(ProcessOptions o) {
    o.pipe_stdout = true;
    // Its own group, so whatever it starts goes with it.
    if (o.group == ProcessGroup::kInherit) o.group = ProcessGroup::kNewGroup;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) return start_error_ = p.error().message();
    proc_ = std::move(*p);
    reader_ = std::jthread([this] { readLines(); });
    return "";
  }

  bool started() const { return proc_ != nullptr; }
  const std::string& startError() const { return start_error_; }
  Process& proc() { return *proc_; }
  const Process& proc() const { return *proc_; }
  bool exited() const { return proc_ == nullptr || proc_->Exited(); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line that starts with `prefix`, or "".
  std::string first(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_)
      if (l.starts_with(prefix)) return l;
    return "";
  }
  // The last line that starts with `prefix`, or "".
  std::string last(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->starts_with(prefix)) return *it;
    return "";
  }
  int count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // The first line that starts with `prefix`, waited for until it comes, the
  // program ends or `limit` passes; "" when none came.
  std::string waitFirst(const std::string& prefix,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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
    std::lock_guard lock(mu_);
    std::string s;
    for (const std::string& l : lines_) s += l.substr(0, 200) + "\n";
    return s;
  }

 private:
  void readLines() {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(proc_->StdoutFd(), buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
      }
    }
  }

  std::unique_ptr<Process> proc_;
  std::string start_error_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread reader_;
};

}  // namespace varnel::testing
