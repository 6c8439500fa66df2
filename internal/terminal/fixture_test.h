// A runner stand-in for the terminals' tests: it records every frame and
// serves a fixed environment, secrets and project records.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/terminal/terminals.h"
#include "testing/support.h"

namespace varnel::terminal {

inline std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

class FakeHost : public Host {
 public:
  void sendNow(const link::Frame& frame) override { keep(frame, false); }
  void emit(const link::Frame& frame) override { keep(frame, true); }
  EnvList env() override {
    std::lock_guard held(mu_);
    return env_;
  }
  link::Secrets secrets(const std::string& thread_id) override {
    std::lock_guard held(mu_);
    return secrets_[thread_id];
  }
  std::optional<std::string> allowed(const std::string& folder) override {
    std::optional<std::string> real = realPath(folder);
    std::lock_guard held(mu_);
    if (real && real->starts_with(root_)) return real;
    return std::nullopt;
  }
  void progress(const std::string& thread_id, const std::string& text) override {
    std::lock_guard held(mu_);
    progress_[thread_id].push_back(text);
  }
  std::optional<std::map<std::string, std::string>> repos(const std::string& thread_id) override {
    std::lock_guard held(mu_);
    auto it = repos_.find(thread_id);
    if (it == repos_.end()) return std::nullopt;
    return it->second;
  }

  void setSecrets(const std::string& thread_id, link::Secrets s) {
    std::lock_guard held(mu_);
    secrets_[thread_id] = std::move(s);
  }
  void setRepos(const std::string& thread_id, std::map<std::string, std::string> r) {
    std::lock_guard held(mu_);
    repos_[thread_id] = std::move(r);
  }
  std::vector<std::string> progressOf(const std::string& thread_id) {
    std::lock_guard held(mu_);
    return progress_[thread_id];
  }

  // The frames sent straight to the socket for the key.
  std::vector<TerminalOutput> outputs(const std::string& key) { return of(key, false); }
  std::vector<TerminalOutput> emitted(const std::string& key) { return of(key, true); }
  std::string text(const std::string& key) {
    std::string out;
    for (const TerminalOutput& o : outputs(key)) out += o.data;
    return out;
  }
  int exited(const std::string& key) {
    int n = 0;
    for (const TerminalOutput& o : outputs(key)) n += o.exited ? 1 : 0;
    return n;
  }
  std::vector<bool> hiddenStates(const std::string& key) {
    std::vector<bool> out;
    for (const TerminalOutput& o : emitted(key))
      if (o.hidden) out.push_back(*o.hidden);
    return out;
  }
  // True when each frame's offset is where the one before it ended, from
  // `start` on.
  bool offsetsRunOn(const std::string& key, std::int64_t start = 0) {
    std::int64_t at = start;
    for (const TerminalOutput& o : outputs(key)) {
      if (o.offset != at) return false;
      at += static_cast<std::int64_t>(o.data.size());
    }
    return true;
  }

  std::mutex mu_;
  EnvList env_;
  std::string root_;
  std::map<std::string, link::Secrets> secrets_;
  std::map<std::string, std::map<std::string, std::string>> repos_;
  std::map<std::string, std::vector<std::string>> progress_;
  std::vector<std::pair<link::Frame, bool>> frames_;

 private:
  void keep(const link::Frame& frame, bool outbox) {
    std::lock_guard held(mu_);
    frames_.emplace_back(frame, outbox);
  }
  std::vector<TerminalOutput> of(const std::string& key, bool outbox) {
    std::lock_guard held(mu_);
    std::vector<TerminalOutput> out;
    for (const auto& [f, via] : frames_) {
      if (f.type != "terminal_output" || f.thread_id != key || via != outbox) continue;
      Result<TerminalOutput> o = link::DecodeData<TerminalOutput>(f);
      if (o) out.push_back(*o);
    }
    return out;
  }
};

// Terminals over a FakeHost, in a folder of their own with a home of their
// own and bash as the login shell.
struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::string dir = realPath(testing::MakeTempDir("work")).value_or("");
  std::string home = realPath(testing::MakeTempDir("home")).value_or("");
  std::shared_ptr<Terminals> terms;

  explicit Fixture(const std::string& shell = "/bin/bash", const Clock* clock = nullptr) {
    host->root_ = testing::TestRoot();
    if (auto real = realPath(host->root_)) host->root_ = *real;
    host->env_ = {"SHELL=" + shell, "HOME=" + home, "PATH=/usr/bin:/bin", "TERM=dumb", "PWD=/elsewhere"};
    terms = std::make_shared<Terminals>(TerminalsOptions{.host = host, .clock = clock, .home = home});
  }
  ~Fixture() { terms.reset(); }

  void type(const std::string& key, const std::string& text) {
    terms->input(key, link::TerminalInput{.op = "input", .data = Bytes(text)});
  }
  bool saw(const std::string& key, const std::string& text) {
    bool ok = testing::WaitUntil([&] { return host->text(key).find(text) != std::string::npos; });
    if (!ok) ADD_FAILURE() << "no " << text << " in " << host->text(key);
    return ok;
  }
};

}  // namespace varnel::terminal
