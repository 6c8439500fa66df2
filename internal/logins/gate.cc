#include "internal/logins/gate.h"

#include <pwd.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/text.h"

namespace varnel::logins {

const Error kErrClosed = Error::Sentinel(
    "This Varnel build does not read this device's logins. Start it with VARNEL_READ_LOGINS=1 to let it.");
const Error kErrScratchHome =
    Error::Sentinel("This Varnel process runs with a scratch home, so it reads only logins kept there.");

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogPrefix = "logins: ";

std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string accountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return {};
  return pw.pw_dir;
}

Result<RunOutput> runTool(const std::string& path, const Context& ctx, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.group = ProcessGroup::kNewGroup;  // a hung tool is killed with what it started
  return Run(ctx, std::move(o), {}, 1 << 20);
}

// Says each decision text once per process, whatever reason goes with it.
void logOnce(const std::shared_ptr<Logger>& log, std::string_view text,
             std::initializer_list<LogAttr> attrs) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mu);
    if (!said.emplace(text).second) return;
  }
  if (log) log->Info(std::string(kLogPrefix) + std::string(text), attrs);
}

// The value of the last entry written NAME=value; "" when there is none.
std::string lastValue(const EnvList& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && it->starts_with(name) && (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return {};
}

std::string lexicalClean(std::string_view p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Runs the tool for one of the gate's reads, within the tool's limit.
Result<RunOutput> runSecurity(const Gate& g, const Context& ctx, const std::vector<std::string>& args) {
  const Config& c = g.config();
  const Clock& clock = c.security_clock ? *c.security_clock : RealClock();
  ScopedContext limited(WithTimeout(ctx, c.security_limit, clock));
  auto out = c.security ? c.security(limited, args) : runTool(c.security_path, limited, args);
  if (!out) return Fail(Wrap(std::move(out).error(), "logins: security find-generic-password"));
  return out;
}

}  // namespace

bool LocalHub(std::string_view hub_url) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(hub_url.data(), hub_url.size()));
  if (!u) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: {
      auto a = u->host_ipv6_address();
      return a.is_loopback() || (a.is_v4_mapped() && a.to_bytes()[12] == 127);
    }
    case boost::urls::host_type::name: {
      std::string h = u->host();
      return h == "localhost" || (h.size() > 9 && h.ends_with(".localhost"));
    }
    default:
      return false;
  }
}

Decision Decide(const std::function<std::string(const std::string&)>& getenv, bool dev,
                std::string_view hub_url) {
  if (trim(getenv("VARNEL_READ_LIMITS")) == "0") return {false, false, "VARNEL_READ_LIMITS=0"};
  std::string logins = lower(trim(getenv("VARNEL_READ_LOGINS")));
  if (logins == "0" || logins == "no" || logins == "false") return {false, false, "VARNEL_READ_LOGINS=0"};
  if (logins == "1" || logins == "yes" || logins == "true") return {true, true, ""};
  if (dev) return {false, false, "a development profile or test build"};
  if (hub_url.empty()) return {false, false, "not paired with a hub"};
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(hub_url.data(), hub_url.size()));
  if (!u || u->encoded_host().empty()) return {false, false, "the hub's address could not be read"};
  if (LocalHub(hub_url)) return {false, false, "paired with a hub on this computer"};
  return {true, false, ""};
}

Config Gate::withDefaults(Config c) {
  if (!c.getenv) c.getenv = processGetenv;
  if (c.real_home.empty()) c.real_home = accountHome();
  if (!c.read_file) c.read_file = [](const std::string& path) { return varnel::ReadFile(path); };
  return c;
}

Gate::Gate(Config c, Decision d)
    : c_(withDefaults(std::move(c))), open_(d.open), reason_(std::move(d.reason)) {}

std::shared_ptr<const Gate> Gate::New(Config c) {
  c = withDefaults(std::move(c));
  Decision d = Decide(c.getenv, c.dev, c.hub_url);
  if (!d.open) {
    logOnce(c.log, "not reading real logins", {{"why", d.reason}});
  } else if (d.forced) {
    logOnce(c.log, "reading real logins: VARNEL_READ_LOGINS=1", {});
  } else {
    logOnce(c.log, "reading this device's logins", {});
  }
  return std::make_shared<const Gate>(std::move(c), std::move(d));
}

bool Open(const Gate* g) { return g && g->open(); }

std::string Why(const Gate* g) { return g ? g->reason() : "no gate"; }

std::string clean(std::string_view path) {
  if (path.empty()) return {};
  std::string lc = lexicalClean(path);
  std::error_code ec;
  fs::path resolved = fs::canonical(lc, ec);
  if (!ec) return resolved.string();
  fs::path p(lc);
  fs::path parent = fs::canonical(p.has_parent_path() ? p.parent_path() : fs::path("."), ec);
  if (!ec && p.has_filename()) return (parent / p.filename()).string();
  return lc;
}

bool within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  fs::path p(path), r(root);
  if (p.is_absolute() != r.is_absolute()) return false;
  fs::path rel = fs::path(lexicalClean(path)).lexically_relative(lexicalClean(root));
  if (rel.empty()) return false;
  std::string s = rel.string();
  if (rel.is_absolute() || s == ".." || s.starts_with("../")) return false;
  return true;
}

std::vector<std::string> scratch(const Gate& g, const EnvList* env) {
  const Config& c = g.config();
  const std::string real = clean(c.real_home);
  std::vector<std::string> out;
  auto add = [&](const std::string& home, const std::string& secure) {
    if (!home.empty()) {
      std::string h = clean(home);
      if (real.empty() || h != real) out.push_back(std::move(h));
    }
    if (!secure.empty()) out.push_back(clean(secure));
  };
  add(c.getenv("HOME"), c.getenv("CLAUDE_SECURESTORAGE_CONFIG_DIR"));
  if (env) add(lastValue(*env, "HOME"), lastValue(*env, "CLAUDE_SECURESTORAGE_CONFIG_DIR"));
  return out;
}

Status Check(const Gate* g, const EnvList* env, std::string_view place) {
  if (!Open(g)) return Fail(kErrClosed);
  std::vector<std::string> homes = scratch(*g, env);
  if (homes.empty()) return OkStatus();
  if (!place.empty()) {
    std::string p = clean(place);
    for (const std::string& h : homes) {
      if (within(p, h)) return OkStatus();
    }
  }
  return Fail(kErrScratchHome);
}

Result<std::string> KeychainSecret(const Gate* g, const Context& ctx, const EnvList* env,
                                   std::string_view place, const std::string& service,
                                   const std::string& account) {
  TRY(Check(g, env, place));
  RunOutput out = TRY(runSecurity(*g, ctx, {"find-generic-password", "-a", account, "-w", "-s", service}));
  if (!out.status.Ok()) {
    std::string detail = trim(out.err.substr(0, out.err.find('\n')));
    if (detail.empty()) return Failf("logins: security find-generic-password: {}", out.status.String());
    return Failf("logins: security find-generic-password: {}: {}", out.status.String(), detail);
  }
  return std::move(out.out);
}

Presence KeychainHas(const Gate* g, const Context& ctx, const EnvList* env, std::string_view place,
                     const std::string& service, const std::string& account) {
  if (!Check(g, env, place)) return {};
  auto out = runSecurity(*g, ctx, {"find-generic-password", "-s", service, "-a", account});
  if (!out) return {};
  if (out->status.Ok()) return {true, true};
  if (out->status.code == kItemMissing) return {true, false};
  return {};
}

Result<std::string> ReadSecretFile(const Gate* g, const EnvList* env, std::string_view place,
                                   const std::string& path) {
  TRY(Check(g, env, place));
  if (place.empty()) return Fail(kErrScratchHome);
  // Both sides resolved, so a link inside the place cannot lead out of it.
  std::string resolved = clean(path);
  if (!within(resolved, clean(place))) return Fail(kErrScratchHome);
  return g->config().read_file(resolved);
}

}  // namespace varnel::logins
