/*
 * Decides which names may stand in a handoff package and puts sizes into words. The tests on
 * paths, agent files, branches and commits are plain string checks without state, so they can run
 * in any order. Only SizeTally::add and freeDir look at the disk, both with lstat, so a link is
 * judged as itself and not by its target.
 */
#include "internal/devicemove/package.h"

#include <sys/stat.h>

#include <cctype>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace varnel::devicemove {
namespace {

constexpr int64_t kGB = 1073741824;
constexpr int64_t kMB = 1048576;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower on a negative char is undefined, and bytes above 127 are negative
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimDotsAndSpaces(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Spells out the text of kReposDir, as fileEntry does that of kFilesDir too, so a change to those
// constants has to be made here as well.
std::string repoEntry(size_t i, std::string_view part) { return fmt::format("repos/{}/{}", i, part); }

std::string fileEntry(size_t i, std::string_view rel) { return fmt::format("repos/{}/files/{}", i, rel); }

bool cleanRel(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  for (size_t at = 0;;) {
    const size_t slash = path.find('/', at);
    // Without a further '/', slash is npos and the huge count is clamped to the rest of the path.
    // For "a/" the second round starts at 2, the end, where substr gives an empty element instead
    // of throwing.
    const std::string_view e = path.substr(at, slash - at);
    // An empty element is a doubled or trailing '/': not clean.
    if (e.empty() || e == "." || e == "..") return false;
    if (lower(trimDotsAndSpaces(e)) == ".git") return false;
    if (e.size() >= 2 && e[1] == ':') return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

bool agentFile(std::string_view name) {
  const std::string n = lower(trimDotsAndSpaces(name));
  static constexpr std::string_view kNames[] = {".codex",    ".gemini",   ".varnel",   "claude.md",
                                                "gemini.md", ".mcp.json", "agents.md", "claude.local.md"};
  for (std::string_view k : kNames) {
    if (n == k) return true;
  }
  // A prefix, unlike the whole names above, so ".claude-work" matches too.
  return n.starts_with(".claude");
}

bool branchNameRefused(std::string_view name) {
  if (name.empty() || name.front() == '-') return true;
  if (name == "HEAD" || name == "@" || name.ends_with("_HEAD")) return true;
  if (name.starts_with("refs/") || name.find("@{") != std::string_view::npos) return true;
  // The length is given because a view built from the bare literal would stop at the inner NUL and
  // miss the newline. Eleven also takes in the literal's closing NUL, which changes nothing.
  return name.find_first_of(std::string_view(" ~^:?*[\\\0\n", 11)) != std::string_view::npos;
}

bool commitName(std::string_view name) {
  if (name.size() != 40 && name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Human(int64_t n) {
  if (n >= kGB) {
    // Only exact multiples drop the decimal, so one byte over the cap reads "2.0 GB" and not "2
    // GB".
    if (n % kGB == 0) return fmt::format("{} GB", n / kGB);
    return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(kGB));
  }
  if (n >= kMB) return fmt::format("{} MB", (n + kMB / 2) / kMB);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{} KB", n / 1024);
}

std::string TooLarge(int64_t size, std::string_view largest) {
  std::string out =
      fmt::format("This handoff is about {}, more than the {} a handoff carries.", Human(size), Human(kCap));
  if (!largest.empty()) out += fmt::format(" The largest: {}.", largest);
  return out +
         " Commit and push the large files first (or add them to .gitignore if they are generated), then "
         "try again.";
}

void SizeTally::add(const std::string& path, std::string description) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  total_ += st.st_size;
  // Strictly greater, so the first of equal files stays; starting from -1 lets an empty file count
  // as the largest.
  if (st.st_size > largest_size_) {
    largest_size_ = st.st_size;
    largest_ = std::move(description);
  }
}

std::string SizeTally::largest() const {
  if (largest_size_ < 0) return "";
  return fmt::format("{} ({})", largest_, Human(largest_size_));
}

std::string freeDir(const std::string& path) {
  if (!exists(path)) return path;
  for (int n = 2;; ++n) {
    std::string next = fmt::format("{}-{}", path, n);
    if (!exists(next)) return next;
  }
}

}  // namespace varnel::devicemove
