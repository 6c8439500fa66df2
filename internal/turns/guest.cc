/*
 * Works out the limits of a guest session: whether its Claude Code is new enough, which
 * configuration folders it could see and which paths to deny it. Path questions go through Holds,
 * which compares paths both as written and with links resolved. Nothing on disk is changed.
 */
#include "internal/turns/guest.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/base/process.h"

namespace varnel::runner {

bool GuestClaudeReady(const Context& ctx, const std::string& binary, const EnvList& env, const Clock& clock) {
  return versionAtLeast(ProbeVersion(ctx, binary.empty() ? "claude" : binary, env, clock),
                        kGuestClaudeVersion);
}

namespace {

namespace fs = std::filesystem;

// canonical fails on a path that does not exist; the path is then compared as written.
std::string realOr(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p : real.string();
}

// `inner` relative to `outer` when it lies in or at it.
std::optional<fs::path> below(const fs::path& outer, const fs::path& inner) {
  // Compares whole elements, not characters: "/a/bc" against "/a/b" gives "../bc" and is rejected,
  // though the text is a prefix. Equal paths give "." and count as inside.
  fs::path rel = inner.lexically_normal().lexically_relative(outer.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace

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
      // An empty value is skipped, as it names no folder.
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
  auto add = [&](const std::string& p) {
    // A folder holding the session's own folder is never denied.
    if (p.empty() || Holds(p, work)) return;
    // Both forms are denied, so a path reached through a link is covered under its real name too;
    // `once` drops the second when they are equal.
    once(p);
    once(realOr(p));
  };
  if (!clone_root.empty()) {
    fs::path root = realOr(clone_root);
    std::optional<fs::path> rel = below(root, work);
    // "." means the session works in the clone root itself, so there is no way down to walk.
    if (rel && *rel != ".") {
      fs::path at = root;
      // With root /c and work /c/b/w, the first round denies all in /c but b, the second all in
      // /c/b but w. The contents of w are never listed.
      for (const fs::path& part : *rel) {
        std::error_code ec;
        // A folder that cannot be read ends only its own level; the walk goes on below it.
        for (fs::directory_iterator it(at, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().filename() != part) add(it->path().string());
        }
        at /= part;
      }
    }
  }
  for (const std::string& p : extra) add(p);
  if (!state_path.empty()) add(fs::path(state_path).parent_path().string());
  return out;
}

}  // namespace varnel::runner
