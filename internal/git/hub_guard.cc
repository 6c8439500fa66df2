// The repository's own settings against the hub's answer. A git command
// that holds the machine's answer to the hub's credential question sends
// it only to the hub, over a checked connection, and runs no command that
// the repository's own configuration names meanwhile. Rather than refuse,
// each such setting is overridden for that one command, so a repository
// that sets a proxy for its other remotes still pushes to the hub.
#include <set>

#include "internal/git/run.h"

namespace varnel::git {

namespace {

// The settings that could route the hub's request or name a command that
// runs while the answer is there.
constexpr std::string_view kGuarded =
    R"(^(http\.(.+\.)?(proxy|sslverify|curloptresolve)|remote\..+\.proxy|submodule\..+\.update|)"
    R"(filter\..+\.(clean|smudge|process))$)";

struct Setting {
  std::string key, value;
};

// The scopes that are the person's own: the system's, their global files
// and what this process's own environment gives git.
bool persons(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// "key\nvalue" as git config --null prints it (a key alone is a bare
// boolean).
std::pair<std::string, std::string> keyValue(const std::string& field) {
  const size_t nl = field.find('\n');
  if (nl == std::string::npos) return {field, "true"};
  return {field.substr(0, nl), field.substr(nl + 1)};
}

// The guarded settings that the repository itself sets (its own file, its
// worktree's, and what they include).
std::optional<std::vector<Setting>> repositorys(const Context& ctx, const std::string& folder,
                                                const EnvList& env) {
  std::optional<std::string> out =
      gitQuery(ctx, folder, env, {"config", "--show-scope", "--null", "--get-regexp", std::string(kGuarded)},
               NoMatch::kEmpty);
  if (!out) return std::nullopt;
  const std::vector<std::string> fields = splitOn(*out, '\0');
  std::vector<Setting> found;
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (persons(fields[i])) continue;
    auto [key, value] = keyValue(fields[i + 1]);
    found.push_back(Setting{.key = std::move(key), .value = std::move(value)});
  }
  return found;
}

// What the person's own settings give the hub's address: the system's,
// then their global ones over them, read in the repository's folder so
// that their conditional includes still apply.
struct PersonsHttp {
  std::optional<std::string> proxy, sslverify, curloptresolve;
};

std::optional<PersonsHttp> personsHttp(const Context& ctx, const std::string& folder, const EnvList& env,
                                       const std::string& url) {
  PersonsHttp p;
  for (const char* scope : {"--system", "--global"}) {
    std::optional<std::string> out =
        gitQuery(ctx, folder, env, {"config", scope, "--includes", "--null", "--get-urlmatch", "http", url},
                 NoMatch::kEmpty);
    if (!out) return std::nullopt;
    for (const std::string& field : splitOn(*out, '\0')) {
      auto [key, value] = keyValue(field);
      if (key == "http.proxy") p.proxy = value;
      if (key == "http.sslverify") p.sslverify = value;
      if (key == "http.curloptresolve") p.curloptresolve = value;
    }
  }
  return p;
}

// The proxy git takes from the environment when no setting names one, in
// git's order: the lower-case name over the upper-case one, and all_proxy
// when the scheme's own is unset; none is a direct connection.
std::string environmentProxy(const EnvList& env, bool https) {
  std::optional<std::string> proxy;
  auto take = [&](const char* name) {
    if (std::optional<std::string> v = EnvLookup(env, name)) proxy = std::move(v);
  };
  if (https) take("HTTPS_PROXY");
  take(https ? "https_proxy" : "http_proxy");
  if (!proxy) {
    take("ALL_PROXY");
    take("all_proxy");
  }
  return proxy.value_or("");
}

// The name between a key's section and its last part: the remote, the
// submodule, the filter driver.
std::string middle(const std::string& key) {
  const size_t first = key.find('.');
  const size_t last = key.rfind('.');
  return first < last ? key.substr(first + 1, last - first - 1) : std::string();
}

}  // namespace

std::optional<std::vector<ConfigEntry>> hubGuards(const Context& ctx, const std::string& folder,
                                                  const EnvList& env, const HubReach& reach) {
  if (reach.use == HubAnswerUse::kNone) return std::vector<ConfigEntry>{};
  // fsmonitor runs before git asks for the credential; the command does
  // without it whoever set it.
  std::vector<ConfigEntry> guards = {{"core.fsmonitor", "false"}};
  std::optional<std::vector<Setting>> own = repositorys(ctx, folder, env);
  if (!own) return std::nullopt;
  std::set<std::string> http, remotes, updates, filters;
  for (const Setting& s : *own) {
    if (s.key.starts_with("http.")) {
      http.insert(s.key.substr(s.key.rfind('.') + 1));
    } else if (s.key.starts_with("remote.")) {
      // A command that names its remote uses only that one's proxy.
      const std::string remote = middle(s.key);
      if (reach.remote.empty() || remote == reach.remote) remotes.insert(remote);
    } else if (s.key.starts_with("submodule.")) {
      if (s.value.starts_with('!')) updates.insert(middle(s.key));
    } else {
      filters.insert(middle(s.key));
    }
  }
  // Only a command of one address reads the repository's settings for the
  // hub's request: a submodule's clone or fetch reads its own.
  if (!reach.url.empty() && (!http.empty() || !remotes.empty())) {
    std::optional<PersonsHttp> person = personsHttp(ctx, folder, env, reach.url);
    if (!person) return std::nullopt;
    const std::string proxy = person->proxy.value_or(environmentProxy(env, reach.url.starts_with("https:")));
    // The hub's whole address is the most specific key git matches: no
    // setting of the repository's can match it better, and an equal match
    // read later (these come last) wins.
    const std::string at = "http." + reach.url + ".";
    if (http.contains("proxy")) guards.emplace_back(at + "proxy", proxy);
    if (http.contains("sslverify")) guards.emplace_back(at + "sslVerify", person->sslverify.value_or("true"));
    if (http.contains("curloptresolve")) {
      // An empty entry empties the list the repository's entries made.
      guards.emplace_back(at + "curloptResolve", "");
      if (person->curloptresolve) guards.emplace_back(at + "curloptResolve", *person->curloptresolve);
    }
    for (const std::string& remote : remotes) guards.emplace_back("remote." + remote + ".proxy", proxy);
  }
  for (const std::string& name : updates) guards.emplace_back("submodule." + name + ".update", "checkout");
  // A checkout that keeps the answer throughout runs no filter of the
  // repository's.
  if (reach.use == HubAnswerUse::kWholeCommand) {
    for (const std::string& driver : filters) {
      for (const char* part : {"clean", "smudge", "process"})
        guards.emplace_back("filter." + driver + "." + part, "");
      guards.emplace_back("filter." + driver + ".required", "false");
    }
  }
  return guards;
}

EnvList hubGitEnv(const Context& ctx, const std::string& folder, EnvList env, const HubReach& reach,
                  std::shared_ptr<const void>* keep) {
  std::optional<std::vector<ConfigEntry>> guards = hubGuards(ctx, folder, env, reach);
  // Settings that could not be read may be any of them.
  if (!guards) return deviceGitEnv(std::move(env), HubAnswerUse::kNone, keep);
  return deviceGitEnv(std::move(env), reach.use, keep, *guards);
}

}  // namespace varnel::git
