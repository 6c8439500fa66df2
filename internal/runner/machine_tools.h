// The machine tools the runner holds: its terminals in pseudo-terminals,
// the sessions' project actions and their setup, behind the seams the
// session core uses (Terminals, SetupActions).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/host/module.h"
#include "internal/host/requests.h"
#include "internal/link/provider_runtime.h"
#include "internal/link/secrets.h"
#include "internal/runner/neighbours.h"
#include "internal/terminal/actions.h"
#include "internal/terminal/terminals.h"

namespace varnel::runner {

class Runner;
struct Options;

class MachineTools : public Module {
 public:
  std::string_view name() const override { return "machine tools"; }
  // Binds the tools to `runner` (called while the runner is being made:
  // nothing here calls it before it is complete).
  void attach(Runner& runner) { runner_ = &runner; }
  // Makes the terminals and actions, when the options bring none.
  void make(const Options& o);
  // The secrets of a thread's context, from the turn engine once it exists.
  void secretsFrom(std::function<link::Secrets(const std::string&)> f) { secrets_ = std::move(f); }
  // A thread's kept provider runtime, likewise, for the small runs.
  void runtimesFrom(std::function<std::optional<link::ProviderRuntime>(const std::string&)> f) {
    runtimes_ = std::move(f);
  }
  const std::function<std::optional<link::ProviderRuntime>(const std::string&)>& runtimes() const {
    return runtimes_;
  }
  // Closes every terminal and waits for every task, before the runner goes.
  void end() override;

  bool made() const { return terms_ != nullptr; }
  // The request handlers of the machine tools, by kind (the terminals'
  // and actions' only when they were made here).
  Handlers handlers() override;
  // The file writers of a session folder ("write_file", "save_plan").
  static FileTools files();
  std::shared_ptr<Terminals> seam();
  std::shared_ptr<SetupActions> setupSeam();
  terminal::Terminals& terms() { return *terms_; }
  terminal::Actions& actions() { return *actions_; }
  link::Secrets secrets(const std::string& thread_id) {
    return secrets_ ? secrets_(thread_id) : link::Secrets{};
  }

 private:
  Runner* runner_ = nullptr;
  std::shared_ptr<terminal::Terminals> terms_;
  std::shared_ptr<terminal::Actions> actions_;
  std::function<link::Secrets(const std::string&)> secrets_;
  std::function<std::optional<link::ProviderRuntime>(const std::string&)> runtimes_;
};

}  // namespace varnel::runner
