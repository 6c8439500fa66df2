/*
 * Decides whether a Claude Code is new enough for a guest session and works out which paths such a
 * session is denied. The version check runs the binary, picks the version out of its output and
 * compares it part by part, with every failure ending in "not ready". The deny list rests on
 * Holds, which compares paths both as given and with links resolved, so that a folder containing
 * the session's own is left out.
 */
#include "internal/runner/guest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/base/process.h"

namespace varnel::runner {

namespace {

// Empty parts are kept: "2..1" gives "2", "" and "1", and an empty string gives one empty part.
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
  // The whole part must be digits to its end, so "319-beta" is no number.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool versionAtLeast(std::string_view version, std::string_view minimum) {
  std::vector<std::string_view> w = words(version);
  if (w.empty()) return false;
  std::vector<std::string_view> have = split(w.front(), '.');
  std::vector<std::string_view> want = split(minimum, '.');
  // The first differing part decides. Against "2.1.319", "2.1.1000" passes because 1000 > 319 as
  // numbers, and "2.2" passes at its second part, but "2.1" fails for want of a third.
  for (size_t i = 0; i < want.size(); ++i) {
    long long h = 0, m = 0;
    if (i >= have.size() || !number(have[i], h) || !number(want[i], m)) return false;
    if (h != m) return h > m;
  }
  return true;
}

std::string ProbeVersion(const Context& ctx, const std::string& binary, const EnvList& env,
                         const Clock& clock) {
  ScopedContext limit(WithTimeout(ctx, seconds(15), clock));
  ProcessOptions p;
  p.argv = {binary, "--version"};
  p.env = env;
  p.clock = &clock;
  Result<RunOutput> out = Run(limit, std::move(p), {}, 64 << 10);
  // An empty version has no words, so versionAtLeast turns a failed or timed-out run into false.
  if (!out) return "";
  for (std::string_view word : words(out->out)) {
    if (word.starts_with('v')) word.remove_prefix(1);
    if (!word.empty() && word.front() >= '0' && word.front() <= '9') return std::string(word);
  }
  return "";
}

bool GuestClaudeReady(const Context& ctx, const std::string& binary, const EnvList& env, const Clock& clock) {
  return versionAtLeast(ProbeVersion(ctx, binary.empty() ? "claude" : binary, env, clock),
                        kGuestClaudeVersion);
}

namespace {

namespace fs = std::filesystem;

// A path that cannot be resolved, such as one that does not exist, is used as given.
std::string realOr(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real.string();
}

// `inner` relative to `outer` when it lies in or at it.
std::optional<fs::path> below(const fs::path& outer, const fs::path& inner) {
  // Compared by whole path parts, not by text: from "/a", "/a/b" gives "b" and "/a" gives ".",
  // while "/ab" gives "../ab" and counts as outside.
  fs::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace

// One match among the four pairings is enough, so a link on either side does not hide that one
// folder holds the other.
bool Holds(const std::string& outer, const std::string& inner) {
  for (const std::string& o : {outer, realOr(outer)}) {
    for (const std::string& i : {inner, realOr(inner)}) {
      if (below(o, i)) return true;
    }
  }
  return false;
}

std::vector<std::string> GuestConfigDirs(const std::string& config_dir, const EnvList& base,
                                         const EnvList& claude_env) {
  std::vector<std::string> out{config_dir};
  for (const EnvList* env : {&base, &claude_env}) {
    for (const std::string& entry : *env) {
      constexpr std::string_view kName = "CLAUDE_CONFIG_DIR=";
      // A variable set to nothing names no folder and is skipped.
      if (!entry.starts_with(kName) || entry.size() == kName.size()) continue;
      std::string value = entry.substr(kName.size());
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
    }
  }
  return out;
}

std::vector<std::string> GuestDeny(const std::string& work, const std::string& clone_root,
                                   const std::vector<std::string>& extra, const std::string& state_path) {
  std::vector<std::string> out;
  auto once = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  // Both spellings are listed, the given path and its real form; they collapse into one entry when
  // equal.
  auto add = [&](const std::string& p) {
    // A folder holding the session's own folder is never denied.
    if (p.empty() || Holds(p, work)) return;
    once(p);
    once(realOr(p));
  };
  if (!clone_root.empty()) {
    fs::path root = realOr(clone_root);
    std::optional<fs::path> rel = below(root, work);
    // When the session works at the root itself or outside it, there are no neighbours to deny.
    if (rel && *rel != ".") {
      fs::path at = root;
      // With root "/c" and work "/c/a/b", this denies everything in "/c" but "a", then everything
      // in "/c/a" but "b". It stops there, so the contents of "b" stay reachable.
      for (const fs::path& part : *rel) {
        std::error_code ec;
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().filename() != part) add(it->path().string());
        }
        at /= part;
      }
    }
  }
  for (const std::string& p : extra) add(p);
  // The whole folder around the state file is denied, unless the session's folder lies in it.
  if (!state_path.empty()) add(fs::path(state_path).parent_path().string());
  return out;
}

}  // namespace varnel::runner
