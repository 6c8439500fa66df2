#include "internal/runner/machine_tools.h"

#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

// The runner as the terminals see it.
class TerminalHost : public terminal::Host {
 public:
  TerminalHost(Runner& r, MachineTools& tools) : r_(r), tools_(tools) {}
  void sendNow(const link::Frame& frame) override { r_.sendFrameNow(frame); }
  void emit(const link::Frame& frame) override { r_.outbox().push(frame); }
  EnvList env() override { return r_.options().Env; }
  link::Secrets secrets(const std::string& thread_id) override { return tools_.secrets(thread_id); }
  std::optional<std::string> allowed(const std::string& folder) override { return r_.allowed(folder); }
  void progress(const std::string& thread_id, const std::string& text) override { r_.progress(thread_id, text); }
  std::optional<std::map<std::string, std::string>> repos(const std::string& thread_id) override {
    if (!r_.options().StateStore) return std::nullopt;
    std::optional<ProjectSession> p = r_.options().StateStore->project(thread_id);
    if (!p) return std::nullopt;
    return p->repos.value_or(std::map<std::string, std::string>{});
  }

 private:
  Runner& r_;
  MachineTools& tools_;
};

class TermsSeam : public Terminals {
 public:
  explicit TermsSeam(std::shared_ptr<terminal::Terminals> t) : t_(std::move(t)) {}
  void input(const std::string& key, const TerminalInput& in) override { t_->input(key, in); }
  void closeWhere(const std::function<bool(const std::string&, const std::string&)>& drop) override {
    t_->closeWhere(drop);
  }
  void closeAll() override { t_->closeAll(); }
  void closeThread(const std::string& thread_id) override { t_->closeThread(thread_id); }

 private:
  std::shared_ptr<terminal::Terminals> t_;
};

class SetupSeam : public SetupActions {
 public:
  explicit SetupSeam(std::shared_ptr<terminal::Actions> a) : a_(std::move(a)) {}
  void onCreate(const Context& ctx, const std::string& thread_id, const std::string& dir) override {
    // An ended start stops waiting; the actions go on in terminal 1.
    (void)a_->setup(thread_id, dir, {})->Wait(ctx);
  }

 private:
  std::shared_ptr<terminal::Actions> a_;
};

}  // namespace

void MachineTools::make(Runner& runner, const Options& o) {
  terms_ = std::make_shared<terminal::Terminals>(terminal::TerminalsOptions{
      .host = std::make_shared<TerminalHost>(runner, *this), .clock = o.Now, .home = o.Home});
  actions_ = std::make_shared<terminal::Actions>(terms_);
}

void MachineTools::end() {
  if (!terms_) return;
  terms_->closeAll();
  actions_->end();
  terms_->end();
}

std::shared_ptr<Terminals> MachineTools::seam() { return std::make_shared<TermsSeam>(terms_); }
std::shared_ptr<SetupActions> MachineTools::setupSeam() { return std::make_shared<SetupSeam>(actions_); }

}  // namespace varnel::runner
