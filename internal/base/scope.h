// Runs a function when the scope ends, unless dismissed: clean-up that must
// happen on every way out of a function.
//
//   ScopeGuard remove_temp([&] { ::unlink(temp.c_str()); });
//   ...
//   remove_temp.Dismiss();  // kept: the rename went through
#pragma once

#include <utility>

namespace varnel {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace varnel
