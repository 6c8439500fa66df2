#include "internal/accounts/agent_runs.h"

#include <cctype>
#include <filesystem>

#include "internal/agent/launch.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/link/provider.h"

namespace varnel::runner {

EnvList baseEnv(const Program& p, EnvList env) {
  if (p.no_config_dir) env = EnvWithout(std::move(env), {"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
  return agent::WithExtraEnv(std::move(env), p.env);
}

std::string binaryOf(const Program& p, const std::string& name) { return p.binary.empty() ? name : p.binary; }

ShortRun run(const Context& ctx, const std::string& program, const std::optional<EnvList>& env,
             const std::vector<std::string>& args, Duration limit) {
  ShortRun out;
  ScopedContext bounded(WithTimeout(ctx, limit));
  ProcessOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = env;
  opts.pipe_stdout = true;
  const Duration drain = opts.wait_delay;
  // Started and read here rather than through Run, so that what a program
  // printed before its limit ended it is kept.
  Result<std::unique_ptr<Process>> p = Process::Start(bounded, std::move(opts));
  if (!p) {
    out.status = Fail(p.error());
    return out;
  }
  out.out = Communicate(**p, {}, 16 << 20, drain);
  Result<ExitStatus> got = (*p)->Wait();
  out.err = (*p)->ErrorTail();
  if (auto st = bounded.ctx().Err(); !st) {
    out.status = Fail(Wrapf(st.error(), "{}", program));
  } else if (!got) {
    out.status = Fail(got.error());
  } else if (!got->Ok()) {
    out.status = Failf("{}", got->String());
  }
  return out;
}

agent::claude::RunFunc runOut(Duration limit) {
  return [limit](const Context& ctx, const std::string& program, const EnvList& env,
                 const std::vector<std::string>& args) {
    ShortRun r = run(ctx, program, env, args, limit);
    return agent::claude::RunOut{std::move(r.out), std::move(r.status)};
  };
}

std::string version(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    if (word.empty()) continue;
    if (word.front() == 'v') {
      if (word.size() == 1) continue;
      word.remove_prefix(1);
    }
    if (word.front() >= '0' && word.front() <= '9') return std::string(word);
  }
  return std::string(TrimSpace(text));
}

std::string versionOf(const Context& ctx, const std::string& path, const EnvList& env, Duration limit) {
  ShortRun r = run(ctx, path, env, {"--version"}, limit);
  if (!r.status) return "";
  return version(r.out);
}

std::pair<std::string, std::vector<std::string>> VersionCache::of(const Context& ctx,
                                                                  const std::string& provider,
                                                                  const std::string& path,
                                                                  const EnvList& env) {
  std::shared_ptr<slot> s;
  bool first = false;
  {
    MutexLock lock(mu_);
    auto& entry = versions_[path];
    if (!entry) {
      entry = std::make_shared<slot>();
      first = true;
    }
    s = entry;
  }
  if (first) {
    s->version = versionOf(ctx, path, env, limit_);
    s->read.Close();
  } else {
    (void)s->read.Wait(ctx);  // a listing whose context ended goes on without the version
  }
  return {s->read.Closed() ? s->version : std::string(), updateCommand(provider, path)};
}

std::vector<std::string> updateCommand(const std::string& provider, const std::string& path) {
  const auto& packages = link::ProviderPackages();
  auto pkg = packages.find(provider);
  if (pkg == packages.end() || path.empty()) return {};
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(path, ec).string();
  if (ec) resolved = path;
  auto has = [&](std::string_view part) { return resolved.find(part) != std::string::npos; };
  if (has("/Caskroom/") && provider == "claude") return {"brew", "upgrade", "--cask", "claude-code"};
  if (has("/Cellar/")) {
    if (provider == "codex") return {"brew", "upgrade", "codex"};
    if (provider == "gemini") return {"brew", "upgrade", "gemini-cli"};
    return {};
  }
  // Claude Code updates itself wherever it lives.
  if (provider == "claude") return {path, "update"};
  if (has("/node_modules/")) {
    const std::string latest = pkg->second + "@latest";
    if (has("/pnpm/")) return {"pnpm", "add", "-g", latest};
    if (has("/.bun/")) return {"bun", "add", "-g", latest};
    return {"npm", "install", "-g", latest};
  }
  return {};
}

}  // namespace varnel::runner
