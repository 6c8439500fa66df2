// A Shell of recorded answers: every call is written down as
// "method params" in order, and a command is answered with the answer set
// for its method (or {}), an error set for it, or by a function.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "desktop/internal/browser/browser.h"
#include "internal/base/mutex.h"

namespace varnel::desktop::browser {

// One mutex covers the answers and the calls, because tests reach the shell from several threads.
// An answer is copied out under the lock and run after it is released, so it may block or let
// other calls in.
class RecordedShell : public Shell {
 public:
  using Answerer = std::function<Result<RawJson>(const Context&, const std::string& params)>;

  // Setting a method again replaces its earlier answer, whichever of Answer or Refuse set it.
  void Answer(const std::string& method, std::string json) {
    MutexLock lock(mu_);
    answers_[method] = [json](const Context&, const std::string&) -> Result<RawJson> {
      return RawJson{json};
    };
  }
  void Answer(const std::string& method, Answerer f) {
    MutexLock lock(mu_);
    answers_[method] = std::move(f);
  }
  void Refuse(const std::string& method, Error err) {
    MutexLock lock(mu_);
    answers_[method] = [err](const Context&, const std::string&) -> Result<RawJson> { return Fail(err); };
  }
  // Hands out a copy, so a test can compare it while other threads still record.
  std::vector<std::string> Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  // The answers stay in force.
  void Forget() {
    MutexLock lock(mu_);
    calls_.clear();
  }

  Status CDP(const Context& ctx, const std::string& tab, const std::string& method, const RawJson& params,
             RawJson* result) override {
    Answerer f;
    {
      MutexLock lock(mu_);
      // Recorded before the answer runs, so a refused or cancelled call is listed too.
      calls_.push_back(method + " " + params.text);
      last_tab_ = tab;
      if (auto it = answers_.find(method); it != answers_.end()) f = it->second;
    }
    RawJson out{"{}"};
    // A failing answer returns here, leaving the caller's result untouched.
    if (f) out = TRY(f(ctx, params.text));
    // The result may be null when the caller needs only the status.
    if (result) *result = out;
    return OkStatus();
  }
  void Close(const std::string& tab) override {
    MutexLock lock(mu_);
    calls_.push_back("close " + tab);
  }
  // Looked up under the plain name "history"; the answer gets the step as text and only its error
  // counts.
  Status History(const Context& ctx, const std::string& tab, int step) override {
    Answerer f;
    {
      MutexLock lock(mu_);
      calls_.push_back("history " + tab + " " + std::to_string(step));
      if (auto it = answers_.find("history"); it != answers_.end()) f = it->second;
    }
    if (f) TRY(f(ctx, std::to_string(step)));
    return OkStatus();
  }
  // Works like History, under the name "open" and with the address as params.
  Status Open(const Context& ctx, const std::string& tab, const std::string& address) override {
    Answerer f;
    {
      MutexLock lock(mu_);
      calls_.push_back("open " + tab + " " + address);
      if (auto it = answers_.find("open"); it != answers_.end()) f = it->second;
    }
    if (f) TRY(f(ctx, address));
    return OkStatus();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, Answerer> answers_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> calls_ VARNEL_GUARDED_BY(mu_);
  std::string last_tab_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::desktop::browser
