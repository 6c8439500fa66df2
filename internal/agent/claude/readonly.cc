// Read-only sessions (the issue assistant) and guest sessions: the tools,
// rules and variables that fence them in, and the matcher that tells which
// paths a "Read(...)" rule covers.
#include <algorithm>
#include <filesystem>

#include <boost/json/array.hpp>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/agent/launch.h"
#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {

const std::vector<std::string> HomeDeny = {"Read(~/.ssh/**)",
                                           "Read(~/.aws/**)",
                                           "Read(~/.gnupg/**)",
                                           "Read(~/.config/**)",
                                           "Read(~/.kube/**)",
                                           "Read(~/.docker/**)",
                                           "Read(~/.netrc)",
                                           "Read(~/.claude/**)",
                                           "Read(~/.claude.json)",
                                           "Read(~/.codex/**)",
                                           "Read(~/.varnel/**)",
                                           "Read(~/Library/Keychains/**)",
                                           "Read(~/Library/Application Support/Varnel/**)"};

namespace {

const std::vector<std::string> kSecretPatterns = {"**/.env*",
                                                  "**/*.pem",
                                                  "**/*.key",
                                                  "**/.npmrc",
                                                  "**/.pypirc",
                                                  "**/.netrc",
                                                  "**/credentials.json",
                                                  "**/*.tfstate*",
                                                  "**/.dev.vars",
                                                  "**/id_rsa*",
                                                  "**/id_ed25519*",
                                                  "**/.sessions/**",
                                                  "**/.varnel/**",
                                                  "**/.git/config"};

// Bare tool names; ReadOnlyArgs adds the "mcp__varnel__" prefix. They are the only MCP tools it
// puts on the allowed list, so a hub tool added elsewhere stays off that list until it is named
// here.
const std::vector<std::string> kHubTools = {"whoami",          "list_members", "list_issues", "get_issue",
                                            "list_milestones", "what_changed", "recall",      "decisions",
                                            "where",           "file_info"};

// An allow list for the configured extra variables of a read-only session. ReadOnlyEnv drops other
// extra names without an error, for example GITHUB_TOKEN. It does not filter the base environment.
const std::vector<std::string> kKeptExtra = {"ANTHROPIC_API_KEY",
                                             "ANTHROPIC_AUTH_TOKEN",
                                             "ANTHROPIC_BASE_URL",
                                             "ANTHROPIC_CUSTOM_HEADERS",
                                             "ANTHROPIC_MODEL",
                                             "ANTHROPIC_SMALL_FAST_MODEL",
                                             "CLAUDE_CODE_OAUTH_TOKEN",
                                             "CLAUDE_CODE_USE_BEDROCK",
                                             "CLAUDE_CODE_USE_VERTEX",
                                             "AWS_REGION",
                                             "AWS_PROFILE",
                                             "AWS_ACCESS_KEY_ID",
                                             "AWS_SECRET_ACCESS_KEY",
                                             "AWS_SESSION_TOKEN",
                                             "AWS_BEARER_TOKEN_BEDROCK",
                                             "ANTHROPIC_VERTEX_PROJECT_ID",
                                             "CLOUD_ML_REGION",
                                             "GOOGLE_APPLICATION_CREDENTIALS",
                                             "HTTPS_PROXY",
                                             "HTTP_PROXY",
                                             "NO_PROXY"};

// Taken out after the extras are merged, so neither source can bring them in.
// CLAUDE_CODE_DISABLE_CLAUDE_MDS is listed because ReadOnlyEnv then sets its own value for it.
const std::vector<std::string> kReadOnlyRemoved = {"CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD",
                                                   "CLAUDE_CODE_DISABLE_CLAUDE_MDS", "NODE_OPTIONS"};

const std::vector<std::string> kGuestHomeFolders = {
    ".ssh",   ".aws",    ".gnupg", ".config",      ".claude", ".claude*",
    ".codex", ".gemini", ".kube",  ".docker",      ".azure",  ".password-store",
    ".local", ".cargo",  ".npm",   ".terraform.d", "Library"};

const std::vector<std::string> kGuestHomeFiles = {
    ".claude.json", ".claude*.json", ".netrc",       ".git-credentials", ".npmrc",
    ".pypirc",      ".gitconfig",    ".zsh_history", ".bash_history",    ".zshrc",
    ".zshenv",      ".zprofile",     ".bashrc",      ".bash_profile",    ".profile"};

// withGuestSettings leaves out an entry that contains the session's working folder, and writes two
// rules for each of the others.
const std::vector<std::string> kGuestSystemPaths = {"/etc",  "/private/etc", "/proc",   "/sys",
                                                    "/root", "/var/run",     "/Library"};

const std::vector<std::string> kInstructionFiles = {"**/CLAUDE.md",        "/**/CLAUDE.md",
                                                    "**/CLAUDE.local.md",  "/**/CLAUDE.local.md",
                                                    "**/.claude/rules/**", "/**/.claude/rules/**"};

// Characters that would change a rule's meaning when they come from a folder name: a parenthesis
// can end the rule early, and "*", "?" or "[" would be read as a pattern. The slash is not among
// them, since each path needs it.
constexpr std::string_view kRuleChars = "()*?[]\\!,\n\r";

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Keeps empty parts: "/a" gives "" and "a", and "" gives one empty part, so the result is never
// empty. The parts are views into s and live only as long as its text does.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    parts.push_back(
        s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Removes one slash at most. The root "/" becomes empty, which lets underPrefix accept each rooted
// path below it.
std::string_view withoutTrailingSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The path starts with `prefix` (without its trailing slash) and a slash.
bool underPrefix(std::string_view path, std::string_view prefix) {
  prefix = withoutTrailingSlash(prefix);
  // The size test comes first because it makes the index valid. The slash test keeps "/database"
  // from counting as a path under "/data".
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// Checks the pattern's brackets and escapes as the matcher reads them.
bool wellFormed(std::string_view p) {
  // inClass and matchFrom read the character after a backslash without a bounds check, so
  // pathMatch must run this first. A dangling backslash or an unclosed "[" is refused.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      bool any = false;
      for (;; ++i) {
        if (i >= p.size()) return false;
        // A "]" directly after the opening, or after "^", is an ordinary member, so "[]" is
        // unclosed but "[]a]" is complete. inClass follows the same rule with its `first` flag,
        // and the two must agree.
        if (p[i] == ']' && any) break;
        if (p[i] == '\\' && ++i >= p.size()) return false;
        any = true;
      }
    }
  }
  return true;
}

// One class at p[i] == '['; moves i past it and says whether c is in it.
bool inClass(std::string_view p, size_t& i, char c) {
  ++i;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool found = false, first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i] == '\\' ? p[++i] : p[i];
    ++i;
    char hi = lo;
    // In "[a-c]" lo is "a" and i stands on the dash, so hi becomes "c" and i moves on by two, or
    // by three if the upper end is escaped. A dash right before the closing bracket is an ordinary
    // member.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1] == '\\' ? p[i + 2] : p[i + 1];
      i += p[i + 1] == '\\' ? 3 : 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  ++i;  // the closing bracket
  return found != negate;
}

// Walks pattern and text together and recurses only at a star. The match must use up the whole
// text, so "/p/[a-c]*" does not match "/p/beta/x".
bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      for (size_t k = si;; ++k) {
        if (matchFrom(p, pi, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    // This test must stay below the star branch: "a*" matches "a" because the star is still tried
    // when the text is used up.
    if (si >= s.size()) return false;
    if (pc == '?') {
      if (s[si] == '/') return false;
      ++pi;
    } else if (pc == '[') {
      // A class never matches a slash, not even a negated one. inClass moves pi past the bracket
      // itself, which is why this branch has no step of its own.
      if (s[si] == '/' || !inClass(p, pi, s[si])) return false;
    } else {
      if (pc == '\\') pc = p[++pi];
      if (pc != s[si]) return false;
      ++pi;
    }
    ++si;
  }
  return si == s.size();
}

// Expects an already cleaned path and adds one slash, so "/p" becomes "//p", the absolute form
// that DeniedBy reads. The error quotes the folder as the caller gave it, not the cleaned text.
Result<std::string> checked(std::string_view cleaned, std::string_view folder, std::string_view what) {
  if (cleaned.find_first_of(kRuleChars) != std::string_view::npos) {
    return Failf(
        "the folder {} has a character Varnel cannot write into a read rule; rename it to start {} there",
        Quote(folder), what);
  }
  return "/" + std::string(cleaned);
}

}  // namespace

// Works on the text alone and does not look at the file system. An empty path, or one that cancels
// out such as "a/..", gives ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view part : splitSlash(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a rooted path drops it, so "/../x" is "/x", while a relative one keeps it, so
      // "a/../../b" is "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

// A malformed pattern matches nothing and reports no error.
bool pathMatch(std::string_view pattern, std::string_view path) {
  return wellFormed(pattern) && matchFrom(pattern, 0, path, 0);
}

bool anyPart(std::string_view path, std::string_view pattern) {
  pattern = withoutTrailingSlash(pattern);
  for (std::string_view part : splitSlash(trimSlashes(path))) {
    if (pathMatch(pattern, part)) return true;
  }
  return false;
}

bool globCovers(std::string_view pattern, std::string_view path) {
  constexpr std::string_view kAny = "/**/";
  if (pattern.ends_with("/**")) {
    std::string_view base = pattern.substr(0, pattern.size() - 3);
    if (size_t at = base.find(kAny); at != std::string_view::npos) {
      std::string_view prefix = base.substr(0, at), rest = base.substr(at + kAny.size());
      if (!underPrefix(path, prefix)) return false;
      return anyPart(path.substr(withoutTrailingSlash(prefix).size()), rest);
    }
    return path == base || underPrefix(path, base);
  }
  if (size_t at = pattern.find(kAny); at != std::string_view::npos) {
    std::string_view prefix = pattern.substr(0, at), rest = pattern.substr(at + kAny.size());
    if (!underPrefix(path, prefix)) return false;
    std::vector<std::string_view> parts =
        splitSlash(trimSlashes(path.substr(withoutTrailingSlash(prefix).size())));
    const size_t n = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/'));
    if (parts.size() < n + 1) return false;
    std::string tail;
    for (size_t i = parts.size() - (n + 1); i < parts.size(); ++i) {
      if (!tail.empty()) tail += '/';
      tail += parts[i];
    }
    return pathMatch(rest, tail);
  }
  return pathMatch(pattern, path);
}

bool DeniedBy(const std::vector<std::string>& rules, const std::string& path, const std::string& home) {
  const std::string p = cleanPath(path);
  for (const auto& rule : rules) {
    std::string_view r = rule;
    // "Read()" is exactly six characters and holds no path. Rules for other tools and rules
    // without the closing parenthesis are passed over in the same way.
    if (!r.starts_with("Read(") || !r.ends_with(")") || r.size() <= 6) continue;
    std::string_view inner = r.substr(5, r.size() - 6);
    std::string pattern;
    if (inner.starts_with("~/")) {
      pattern = cleanPath(home + "/" + std::string(inner.substr(2)));
    } else if (inner.starts_with("//")) {
      pattern = std::string(inner.substr(1));
    } else {
      continue;
    }
    if (globCovers(pattern, p)) return true;
  }
  return false;
}

std::string absRule(std::string_view path) { return "/" + cleanPath(path); }

// True when path is the folder itself or one of its parents. A rooted and a relative path are
// never compared, and an empty one on either side gives false.
bool coversDir(std::string_view path, std::string_view folder) {
  if (folder.empty() || path.empty()) return false;
  const std::string p = cleanPath(path), f = cleanPath(folder);
  if ((p.front() == '/') != (f.front() == '/')) return false;
  if (p == f) return true;
  return p == "/" ? f.front() == '/' : underPrefix(f, p);
}

Result<std::string> ruleForm(std::string_view folder, std::string_view what) {
  return checked(cleanPath(TrimUnicodeSpace(folder)), folder, what);
}

// Builds one flat argument list: the tool set, the allowed hub tools, then the deny rules. The
// first folder that cannot be written as a rule fails the whole call, so no list with a rule left
// out is returned.
Result<std::vector<std::string>> ReadOnlyArgs(const std::string& config_dir,
                                              const std::vector<std::string>& add_dirs) {
  constexpr std::string_view kWhat = "the issue assistant";
  std::vector<std::string> deny = HomeDeny;
  std::string_view config = TrimUnicodeSpace(config_dir);
  if (!config.empty() && config.front() == '/') {
    deny.push_back("Read(" + TRY(ruleForm(config_dir, kWhat)) + "/**)");
  }
  for (const auto& dir : add_dirs) {
    // Rules are written in absolute form only, so a relative folder adds none. Spaces around the
    // path do not matter, since ruleForm trims them as well.
    if (!TrimUnicodeSpace(dir).starts_with("/")) continue;
    const std::string form = TRY(ruleForm(dir, kWhat));
    for (const auto& pattern : kSecretPatterns) deny.push_back("Read(" + form + "/" + pattern + ")");
  }
  std::vector<std::string> a = {"--tools", "Read,Grep,Glob", "--allowedTools"};
  for (const auto& t : kHubTools) a.push_back("mcp__varnel__" + t);
  a.push_back("--disallowedTools");
  a.insert(a.end(), deny.begin(), deny.end());
  a.insert(a.end(), {"--strict-mcp-config", "--setting-sources", ""});
  return a;
}

EnvList ReadOnlyEnv(EnvList env, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> kept;
  for (const auto& [k, v] : extra) {
    if (std::find(kKeptExtra.begin(), kKeptExtra.end(), k) != kKeptExtra.end()) kept[k] = v;
  }
  // The order matters: merge, remove, then append. Removing first would let a merged value
  // survive, and appending before the removal would take out the setting added below.
  env = withoutVars(WithExtraEnv(std::move(env), kept), kReadOnlyRemoved);
  env.push_back("CLAUDE_CODE_DISABLE_CLAUDE_MDS=1");
  return env;
}

Result<boost::json::object> withGuestSettings(std::optional<boost::json::object> settings,
                                              const StartOptions& o) {
  // Every rule made from a path goes through the rule-character check: a
  // folder name with a pattern character could widen the allow rule or
  // blunt a deny rule.
  constexpr std::string_view kWhat = "a guest session";
  // Keys already in the settings, such as autoCompactEnabled, are kept. The ones set below replace
  // what was there, including a whole earlier "permissions" object.
  boost::json::object s = settings ? std::move(*settings) : boost::json::object();
  boost::json::array deny, allow;
  for (const auto& f : kGuestHomeFolders) deny.emplace_back("Read(~/" + f + "/**)");
  for (const auto& f : kGuestHomeFiles) deny.emplace_back("Read(~/" + f + ")");
  std::vector<std::string> paths = kGuestSystemPaths;
  paths.insert(paths.end(), o.guest_deny.begin(), o.guest_deny.end());
  for (const auto& p : paths) {
    // A deny rule on the working folder or a parent of it would shut the guest out of its own
    // folder, so both rules for that path are left out. With "/Library/work" as the folder,
    // "/Library" is skipped.
    if (p.empty() || coversDir(p, o.dir)) continue;
    const std::string rule = TRY(checked(cleanPath(p), p, kWhat));
    // The path may be a file or a folder, so one rule names it and the next names what lies below
    // it.
    deny.emplace_back("Read(" + rule + ")");
    deny.emplace_back("Read(" + rule + "/**)");
  }
  // Without a working folder no file rule is allowed, and only the hub's tools remain on the list.
  if (!o.dir.empty()) allow.emplace_back("Read(" + TRY(checked(cleanPath(o.dir), o.dir, kWhat)) + "/**)");
  allow.emplace_back("mcp__varnel__*");
  s["permissions"] = boost::json::object{{"allow", std::move(allow)},
                                         {"deny", std::move(deny)},
                                         {"blockReadsOutsideWorkingDirectories", true},
                                         {"denyInsteadOfPrompting", true},
                                         {"disableBypassPermissionsMode", "disable"},
                                         {"disableAutoMode", "disable"}};
  s["disableAllHooks"] = true;
  s["autoMemoryEnabled"] = false;
  s["disableSkillShellExecution"] = true;
  boost::json::array md;
  for (const auto& f : kInstructionFiles) md.emplace_back(f);
  s["claudeMdExcludes"] = std::move(md);
  return s;
}

}  // namespace varnel::agent::claude
