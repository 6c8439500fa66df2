/*
 * Finds the agent programs on this device, and reads their plan limits or spends their resets.
 * Targets lists the logins to read, Resolve turns a provider and account into a Login with its
 * executable and folders, and the reads and spends work from that Login. Claude calls go to the
 * claude adapter and Codex calls to the functions in the options; where such a function is unset,
 * the caller gets a sentence for people instead. The options are settled in the constructor and
 * only read afterwards.
 */
#include "internal/limits/device.h"

#include <unistd.h>

#include <filesystem>

#include "internal/agent/claude/login.h"
#include "internal/base/text.h"

namespace varnel::limits {

namespace claude = agent::claude;

// A name with a slash is tested as a path, without a search. Otherwise the entries of PATH are
// tried in order, an empty one meaning the current directory: "/a::/b" tries "/a", "." and "/b".
// An unset PATH acts as one empty entry.
std::string FindProgram(const std::string& name, const EnvList& env) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const std::string path = EnvLookup(env, "PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    std::error_code ec;
    // X_OK also holds for a directory that can be entered, so directories are ruled out
    // separately; ec keeps that check from throwing.
    if (::access(full.c_str(), X_OK) == 0 && !std::filesystem::is_directory(full, ec)) return full;
    start = end + 1;
  }
  return "";
}

namespace {

class Device : public Readers {
 public:
  explicit Device(DeviceOptions o) : o_(std::move(o)) {
    if (o_.clock == nullptr) o_.clock = &RealClock();
  }

  std::vector<Target> Targets(const Context& ctx) override {
    std::vector<Target> out;
    if (!FindProgram(executable("claude", program("claude", "")), o_.env).empty() && !o_.home.empty()) {
      // A claude_accounts function that finds nothing gives no Claude target; only an unset one
      // falls back to the default login, whose account is "".
      if (o_.claude_accounts) {
        for (const std::string& id : o_.claude_accounts(ctx)) out.push_back({"claude", id});
      } else {
        out.push_back({"claude", ""});
      }
    }
    if (o_.codex_plan && !FindProgram(executable("codex", program("codex", "")), o_.env).empty()) {
      out.push_back({"codex", ""});
    }
    return out;
  }

  Result<Login> Resolve(const std::string& provider, const std::string& account) override {
    ProgramOf p = program(provider, account);
    if (!p.error.empty()) return Fail(Error(p.error));
    Login l{.provider = provider,
            .account = account,
            .executable = executable(provider, p),
            .config_dir = p.config_dir,
            .key_folder = {}};
    if (provider == "claude") {
      l.key_folder = claudeLogin(l).Dir();
    } else {
      // The first folder that is set wins: the program's own, then CODEX_HOME, then the home
      // folder, so that home "/home/a" gives "/home/a/.codex".
      l.key_folder = p.config_dir;
      if (l.key_folder.empty()) l.key_folder = EnvLookup(o_.env, "CODEX_HOME").value_or("");
      if (l.key_folder.empty()) l.key_folder = o_.home + "/." + provider;
    }
    return l;
  }

  Result<PlanRead> ReadPlan(const Context& ctx, const Login& login) override {
    if (login.provider == "codex" && o_.codex_plan) return o_.codex_plan(ctx, login, o_.env);
    if (login.provider != "claude") return Fail(Error("Varnel cannot read this agent's plan limits."));
    Result<claude::Plan> plan =
        claude::ReadPlan(ctx, o_.gate.get(), login.executable, login.config_dir, o_.env, *o_.clock);
    if (!plan) return Fail(Error(claude::PlanError(&plan.error())));
    return PlanRead{std::move(plan->Limits), std::move(plan->Extras), std::move(plan->Email)};
  }

  std::pair<std::string, std::string> EmailOrg(const Login& login) override {
    claude::Login l = claudeLogin(login);
    std::string email = claude::EmailOf(l);
    if (email.empty()) return {};
    Result<std::string> org = claude::organizationOf(l);
    // An organisation that cannot be read still leaves the email; only a missing email empties
    // both.
    return {email, org ? *org : ""};
  }

  Result<claude::Grants> ResetGrants(const Context& ctx, const Login& login) override {
    return api().ResetGrants(ctx, claudeLogin(login));
  }

  Result<std::string> SpendClaude(const Context& ctx, const Login& login, const std::string& grant,
                                  const std::string& key) override {
    return api().Reset(ctx, claudeLogin(login), grant, key);
  }

  Result<std::string> SpendCodex(const Context& ctx, const Login& login, const std::string& key) override {
    if (!o_.codex_reset) return Fail(Error("Varnel cannot spend this agent's resets."));
    return o_.codex_reset(ctx, login, o_.env, key);
  }

 private:
  ProgramOf program(const std::string& provider, const std::string& account) const {
    return o_.program ? o_.program(provider, account) : ProgramOf{};
  }
  static std::string executable(const std::string& provider, const ProgramOf& p) {
    return p.binary.empty() ? provider : p.binary;
  }
  claude::Login claudeLogin(const Login& login) const {
    claude::Login l = claude::LoginOf(o_.env, login.config_dir);
    if (!o_.home.empty()) l.Home = o_.home;
    return l;
  }
  claude::PlanAPI api() const {
    // This is a copy, so filling in the gate and clock leaves the shared claude_api as it was.
    claude::PlanAPI api = o_.claude_api ? *o_.claude_api : claude::PlanAPI{};
    if (!api.Gate) api.Gate = o_.gate;
    if (api.clock == nullptr) api.clock = o_.clock;
    return api;
  }

  DeviceOptions o_;
};

}  // namespace

std::shared_ptr<Readers> DeviceReaders(DeviceOptions options) {
  return std::make_shared<Device>(std::move(options));
}

}  // namespace varnel::limits
