/*
 * Tells whether a path names or reaches a sensitive place. SecretPath first runs SecretPathText on
 * the path as given, then on what RealPath makes of it, and last compares that real path with the
 * places resolved in the same way. Both sides of a comparison go through the same Folder, so they
 * must be folded alike to match. Nothing is cached: a path that passes the first two checks has
 * all the places resolved again.
 */
#include "internal/link/paths.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>

namespace varnel::link {

namespace {

constexpr std::array<std::string_view, 10> kSystemPaths = {
    "/proc",        "/sys",        "/root",        "/etc/varnel",          "/var/lib/varnel",
    "/run/secrets", "/etc/shadow", "/etc/sudoers", "/private/etc/sudoers", "/var/db/sudo",
};

// Relative to the home folder; each covers itself and everything below it.
constexpr std::array<std::string_view, 13> kHomeFolders = {
    ".ssh",
    ".aws",
    ".gnupg",
    ".config",
    ".codex",
    ".gemini",
    ".kube",
    ".docker",
    ".azure",
    ".password-store",
    ".varnel",
    "Library/Keychains",
    "Library/Application Support/Varnel",
};

// In SecretPathText these match as whole paths only, directly in the home folder.
constexpr std::array<std::string_view, 6> kHomeFiles = {
    ".netrc", ".git-credentials", ".npmrc", ".pypirc", ".zsh_history", ".bash_history",
};

// Any entry of the home folder whose name begins with this.
constexpr std::string_view kClaudePrefix = ".claude";

// Looked for anywhere in the last element of a path, in any folder: ".env" also matches
// "prod.env.local".
constexpr std::array<std::string_view, 9> kBaseNameFragments = {
    ".env", ".pem", ".key", "id_rsa", "id_ed25519", "id_ecdsa", "credentials.json", ".tfstate", ".dev.vars",
};

// Bounds RealPath on link loops: once this many links are followed, further ones are taken as
// written.
constexpr int kMaxLinks = 40;

// Case folded, then decomposed, as a case-insensitive, normalisation-blind
// file system compares names. Bytes that are not UTF-8 become U+FFFD, which
// can only make more names look alike.
std::string foldName(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // If the normaliser is missing or fails, the case-folded text is used as it is.
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfd->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Applies one FoldCase choice to every name; with kNo the text passes unchanged.
class Folder {
 public:
  explicit Folder(FoldCase fold) : fold_(fold) {}
  std::string operator()(std::string_view s) const {
    return fold_ == FoldCase::kYes ? foldName(s) : std::string(s);
  }

 private:
  FoldCase fold_;
};

// Matches whole elements: for "/proc", "/proc/1" is under it, but "/process" is not, as its next
// character is "e". The index is in range because a path that starts with `place` and differs from
// it is longer. An empty place or "/" matches nothing, or every path would be sensitive.
bool atOrUnder(std::string_view path, std::string_view place) {
  if (place.ends_with('/')) place.remove_suffix(1);
  if (place.empty()) return false;
  return path == place || (path.starts_with(place) && path[place.size()] == '/');
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Trailing slashes do not hide the name: "/a/.env/" gives ".env".
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The first element of `path` below `home`, when it lies strictly inside.
std::optional<std::string_view> firstPartInside(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  std::string_view rest;
  if (home == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    rest = path.substr(1);
  } else {
    // Needs at least one character after the slash, so the home folder itself, with or without a
    // trailing slash, is not inside.
    if (!path.starts_with(home) || path.size() <= home.size() + 1 || path[home.size()] != '/') {
      return std::nullopt;
    }
    rest = path.substr(home.size() + 1);
  }
  return rest.substr(0, rest.find('/'));
}

// Drops empty and "." elements but keeps "..", whose meaning depends on the links before it:
// "/a//./b/.." gives a, b and "..".
std::deque<std::string> splitPath(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The parent of "/a" and of the root is "", RealPath's form of the root, so ".." cannot climb
// above it.
std::string parentOf(const std::string& resolved) {
  size_t slash = resolved.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : resolved.substr(0, slash);
}

std::string workingFolder() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return "/";
  return buf;
}

// The home folder's entries named like .claude*, as they are on disk.
std::vector<std::string> claudeEntries(const std::string& home, const Folder& fold) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(home.c_str()), closedir);
  if (!dir) return out;
  const std::string prefix = fold(kClaudePrefix);
  // An unreadable home folder gives an empty list; otherwise names on disk are folded like the
  // prefix, so ".Claude" is found too when folding is on.
  while (dirent* e = readdir(dir.get())) {
    if (fold(e->d_name).starts_with(prefix)) out.push_back(join(home, e->d_name));
  }
  return out;
}

}  // namespace

bool SecretPathText(std::string_view raw_path, std::string_view raw_home,
                    const std::vector<std::string>& extra, FoldCase fold_case) {
  const Folder fold(fold_case);
  const std::string path = fold(raw_path);
  for (const std::string& p : extra) {
    if (atOrUnder(path, fold(p))) return true;
  }
  for (std::string_view p : kSystemPaths) {
    if (atOrUnder(path, fold(p))) return true;
  }
  if (!raw_home.empty()) {
    const std::string home = fold(raw_home);
    for (std::string_view f : kHomeFolders) {
      if (atOrUnder(path, fold(join(home, f)))) return true;
    }
    for (std::string_view f : kHomeFiles) {
      if (path == fold(join(home, f))) return true;
    }
    // Only the first element below home counts, so "~/.claude-x/a" and "~/.claude.json" match, but
    // "~/src/.claude" does not by this rule.
    std::optional<std::string_view> first = firstPartInside(path, home);
    if (first && first->starts_with(fold(kClaudePrefix))) return true;
  }
  const std::string_view base = baseName(path);
  for (std::string_view f : kBaseNameFragments) {
    if (base.find(fold(f)) != std::string_view::npos) return true;
  }
  return false;
}

std::string RealPath(std::string_view path) {
  std::string start = path.starts_with('/') ? std::string(path) : join(workingFolder(), path);
  std::deque<std::string> todo = splitPath(start);
  std::string resolved;  // "" stands for "/"
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    // By now `resolved` has no links left, so dropping its last element gives the true parent.
    if (part == "..") {
      resolved = parentOf(resolved);
      continue;
    }
    std::string candidate = resolved + "/" + part;
    struct stat st;
    // A part that cannot be seen is taken as written; what follows it is
    // still looked at, since a later ".." may step back into existing folders.
    if (lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || links >= kMaxLinks) {
      resolved = std::move(candidate);
      continue;
    }
    char target[PATH_MAX];
    // readlink adds no terminator, so the length `n` marks the end of the target.
    ssize_t n = readlink(candidate.c_str(), target, sizeof target - 1);
    if (n <= 0) {
      resolved = std::move(candidate);
      continue;
    }
    ++links;
    std::string_view t(target, static_cast<size_t>(n));
    // An absolute target restarts at the root; a relative one continues from the link's folder,
    // which `resolved` still holds. With /a/l linking to "../b", "/a/l/x" leaves "..", "b", "x" to
    // walk and ends as "/b/x".
    if (t.starts_with('/')) resolved.clear();
    std::deque<std::string> inner = splitPath(t);
    todo.insert(todo.begin(), inner.begin(), inner.end());
  }
  return resolved.empty() ? "/" : resolved;
}

bool SecretPath(std::string_view path, std::string_view home, const std::vector<std::string>& extra,
                FoldCase fold) {
  if (SecretPathText(path, home, extra, fold)) return true;
  const std::string real = RealPath(path);
  if (SecretPathText(real, home, extra, fold)) return true;

  // The places resolved too: /etc is a link on macOS, and dotfile managers
  // make ~/.ssh or ~/.claude links into other folders.
  std::vector<std::string> places;
  for (const std::string& p : extra) {
    // RealPath turns an empty text into the working folder, which would make everything below it
    // sensitive.
    if (!p.empty() && p != "/") places.push_back(RealPath(p));
  }
  for (std::string_view p : kSystemPaths) places.push_back(RealPath(p));
  // Stays empty without a home, which switches off the home rules in the last check.
  std::string real_home;
  if (!home.empty()) {
    real_home = RealPath(home);
    for (std::string_view f : kHomeFolders) places.push_back(RealPath(join(home, f)));
    for (std::string_view f : kHomeFiles) places.push_back(RealPath(join(home, f)));
    // Resolved one by one because a link's target may have any name: with ~/.claude linked to
    // ~/dots/c, a path into ~/dots/c shows no ".claude".
    for (const std::string& e : claudeEntries(std::string(home), Folder(fold))) {
      places.push_back(RealPath(e));
    }
  }
  // Both sides are resolved now, so a path that enters a linked folder directly matches as well as
  // one that goes through the link.
  return SecretPathText(real, real_home, places, fold);
}

}  // namespace varnel::link
