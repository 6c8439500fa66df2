#include "internal/link/secrets.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "internal/base/text.h"
#include "internal/link/provider.h"
#include "internal/link/secret_credential_names.h"
#include "internal/link/secret_routing_names.h"

namespace varnel::link {

namespace {

// Lists written with "*" are pattern lists: each word matches the whole
// name, and "*" stands for any run (also empty) of capitals, digits and "_".
// One compiled matcher for a pattern list.
class PatternList {
 public:
  template <size_t N>
  explicit PatternList(const std::array<std::string_view, N>& words) {
    std::string expr;
    for (std::string_view w : words) {
      if (!expr.empty()) expr += '|';
      size_t start = 0;
      for (size_t star = w.find('*'); star != std::string_view::npos; star = w.find('*', start)) {
        expr += RE2::QuoteMeta(w.substr(start, star - start));
        expr += "[A-Z0-9_]*";
        start = star + 1;
      }
      expr += RE2::QuoteMeta(w.substr(start));
    }
    re_ = std::make_unique<RE2>("(?:" + expr + ")");
  }

  bool Matches(std::string_view name) const { return RE2::FullMatch(name, *re_); }

 private:
  std::unique_ptr<RE2> re_;
};

struct NameLists {
  std::set<std::string, std::less<>> credential_names;
  std::set<std::string, std::less<>> cloud_project_names;
  PatternList always_credential{kAlwaysCredentialPatterns};
  PatternList package_index{kPackageIndexPatterns};
  PatternList never_given{kNeverGivenPatterns};
  PatternList endpoint{kEndpointPatterns};
  PatternList connection{kConnectionPatterns};
  PatternList cloud_credential{kCloudCredentialPatterns};
  PatternList github_token{kGitHubTokenPatterns};

  NameLists() {
    credential_names.insert(kAgentOwnKeys.begin(), kAgentOwnKeys.end());
    credential_names.insert(kModelServiceKeys.begin(), kModelServiceKeys.end());
    for (const ProviderEntry& p : BuiltinProviders()) {
      credential_names.insert(p.env_keys.begin(), p.env_keys.end());
    }
    for (const KeyService& k : KeyServices()) credential_names.emplace(k.env);
    credential_names.insert(kOtherAgentKeys.begin(), kOtherAgentKeys.end());
    cloud_project_names.insert(kCloudProjectNames.begin(), kCloudProjectNames.end());
  }
};

// Built once, never changed.
const NameLists& lists() {
  static const NameLists l;
  return l;
}

bool endsWithCredentialSuffix(std::string_view name) {
  for (std::string_view s : kCredentialSuffixes) {
    if (name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// A name routes elsewhere when one of its "_"-separated parts is a routing
// word, unless it ends in a credential suffix.
bool routesElsewhere(std::string_view name) {
  if (endsWithCredentialSuffix(name)) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('_', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (std::ranges::find(kRoutingWords, part) != kRoutingWords.end()) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool isCredentialName(std::string_view name) {
  const NameLists& l = lists();
  return l.credential_names.contains(name) || l.cloud_project_names.contains(name);
}

// Capitals by the simple per-character mapping; bytes that are not UTF-8
// are kept as they are.
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (IsBadByte(r)) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.value))));
    }
    i += r.width;
  }
  return out;
}

std::set<std::string> envNamesUpper(const EnvList& env) {
  std::set<std::string> names;
  for (const std::string& entry : env) names.insert(upper(EnvName(entry)));
  return names;
}

}  // namespace

SecretNameAnswer SecretNameVerdict(std::string_view name) {
  static const RE2 shape("[A-Z][A-Z0-9_]{0,127}");
  if (!RE2::FullMatch(name, shape)) return {SecretVerdict::kRefused, kSecretNameShape};
  const NameLists& l = lists();
  if (isCredentialName(name) || l.always_credential.Matches(name)) {
    return {SecretVerdict::kCredential, {}};
  }
  if (!l.package_index.Matches(name)) {
    if (l.never_given.Matches(name)) return {SecretVerdict::kRefused, kSecretNameNeverGiven};
    if (!l.endpoint.Matches(name) && !routesElsewhere(name)) {
      if (endsWithCredentialSuffix(name) || l.connection.Matches(name)) {
        return {SecretVerdict::kCredential, {}};
      }
    }
  }
  return {SecretVerdict::kPersonDecides, kSecretNamePersonDecides};
}

bool ValidSecretName(std::string_view name) {
  return SecretNameVerdict(name).verdict != SecretVerdict::kRefused;
}

std::optional<Secrets> DeliverableSecrets(const Secrets& secrets) {
  Secrets out;
  for (const auto& [name, value] : secrets) {
    if (ValidSecretName(name) && value.find('\0') == std::string::npos) out.emplace(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Secrets> AgentSecretsFor(std::string_view provider, const Secrets& secrets) {
  const NameLists& l = lists();
  bool drop_cloud = provider == "claude";
  if (!drop_cloud) {
    std::optional<ProviderEntry> p = LookupProvider(provider);
    drop_cloud = p && p->kind == kKindACP;
  }
  bool drop_github = provider == "github-copilot-cli";
  Secrets out;
  for (const auto& [name, value] : secrets) {
    if (isCredentialName(name)) continue;
    if (drop_cloud && l.cloud_credential.Matches(name)) continue;
    if (drop_github && l.github_token.Matches(name)) continue;
    out.emplace(name, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

EnvList SecretEnv(const EnvList& env, const Secrets& secrets) {
  std::optional<Secrets> deliverable = DeliverableSecrets(secrets);
  if (!deliverable) return env;
  std::set<std::string> taken = envNamesUpper(env);
  EnvList out;
  // The table is ordered by name, which is the byte order asked for.
  for (const auto& [name, value] : *deliverable) {
    if (!taken.contains(upper(name))) out.push_back(name + "=" + value);
  }
  if (out.empty()) return env;
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::vector<std::string> ShadowedSecrets(const EnvList& env, const Secrets& secrets) {
  std::vector<std::string> out;
  std::optional<Secrets> deliverable = DeliverableSecrets(secrets);
  if (!deliverable) return out;
  std::set<std::string> taken = envNamesUpper(env);
  for (const auto& [name, value] : *deliverable) {
    if (taken.contains(upper(name))) out.push_back(name);
  }
  return out;
}

}  // namespace varnel::link
