#include "internal/host/agents.h"

#include <cctype>
#include <charconv>

#include "internal/base/process.h"

namespace varnel::runner {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool number(std::string_view s, long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ProbeVersion(const Context& ctx, const std::string& binary, const EnvList& env,
                         const Clock& clock) {
  ScopedContext limit(WithTimeout(ctx, seconds(15), clock));
  ProcessOptions p;
  p.argv = {binary, "--version"};
  p.env = env;
  p.clock = &clock;
  Result<RunOutput> out = Run(limit, std::move(p), {}, 64 << 10);
  if (!out) return "";
  for (std::string_view word : words(out->out)) {
    if (word.starts_with('v')) word.remove_prefix(1);
    if (!word.empty() && word.front() >= '0' && word.front() <= '9') return std::string(word);
  }
  return "";
}

bool versionAtLeast(std::string_view version, std::string_view minimum) {
  std::vector<std::string_view> w = words(version);
  if (w.empty()) return false;
  std::vector<std::string_view> have = split(w.front(), '.');
  std::vector<std::string_view> want = split(minimum, '.');
  for (size_t i = 0; i < want.size(); ++i) {
    long long h = 0, m = 0;
    if (i >= have.size() || !number(have[i], h) || !number(want[i], m)) return false;
    if (h != m) return h > m;
  }
  return true;
}

void withSteers(std::vector<Agent>& agents,
                const std::map<std::string, std::shared_ptr<agent::Runner>>& adapters) {
  for (Agent& a : agents) {
    auto it = adapters.find(a.provider);
    auto* steers = it == adapters.end() ? nullptr : it->second->abilities().steer_runner;
    a.steers = steers != nullptr && steers->Steers();
  }
}

}  // namespace varnel::runner
