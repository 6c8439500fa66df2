#include "desktop/clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "desktop/internal/openwith/openwith.h"
#include "internal/base/file.h"
#include "internal/base/text.h"

namespace varnel::desktop {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxFolders = 20000;
constexpr int kDepth = 3;

bool skipped(const std::string& name) {
  static const std::set<std::string> kSkip = {"node_modules", "vendor",  "build",       "dist",
                                              "target",       "Library", "Pods",        "DerivedData",
                                              "__pycache__",  "venv",    "Applications"};
  return name.starts_with(".") || kSkip.contains(name);
}

// The remote addresses of a checkout's .git/config, in order.
std::vector<std::string> remotes(const std::string& repo) {
  auto text = ReadFile(repo + "/.git/config", 1 << 20);
  std::vector<std::string> out;
  if (!text) return out;
  bool in_remote = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("[")) {
      in_remote = line.starts_with("[remote ");
      continue;
    }
    if (!in_remote || !line.starts_with("url")) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "url") continue;
    out.emplace_back(TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::string CloneKey(std::string_view url) {
  std::string_view u = TrimSpace(url);
  if (const size_t scheme = u.find("://"); scheme != std::string_view::npos) {
    u.remove_prefix(scheme + 3);
  } else if (const size_t colon = u.find(':'); colon != std::string_view::npos && u.find('/') > colon) {
    // scp form: [user@]host:path
    std::string host(u.substr(0, colon));
    std::string out = host + "/" + std::string(u.substr(colon + 1));
    return CloneKey("ssh://" + out);
  }
  if (const size_t at = u.find('@'); at != std::string_view::npos && at < u.find('/'))
    u.remove_prefix(at + 1);
  std::string key(u);
  while (key.ends_with("/")) key.pop_back();
  if (key.ends_with(".git")) key.resize(key.size() - 4);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (key.find('/') == std::string::npos) return "";
  return key;
}

std::vector<Suggestion> FindClones(const std::vector<std::string>& roots,
                                   const std::vector<hubclient::Repository>& repos,
                                   const std::vector<std::string>& leave_out) {
  std::map<std::string, const hubclient::Repository*> by_key;
  for (const auto& r : repos)
    for (const auto& url : r.URLs)
      if (std::string k = CloneKey(url); !k.empty()) by_key.emplace(k, &r);
  std::vector<Suggestion> out;
  if (by_key.empty()) return out;
  std::set<std::string> found;
  size_t visited = 0;
  for (const std::string& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::deque<std::pair<std::string, int>> todo = {{root, 0}};
    while (!todo.empty() && visited < kMaxFolders) {
      auto [dir, depth] = todo.front();
      todo.pop_front();
      ++visited;
      if (fs::exists(dir + "/.git", ec)) {
        const bool left = std::any_of(leave_out.begin(), leave_out.end(),
                                      [&](const std::string& f) { return openwith::Inside(dir, f); });
        if (left || found.contains(dir)) continue;
        for (const std::string& url : remotes(dir)) {
          auto it = by_key.find(CloneKey(url));
          if (it == by_key.end()) continue;
          found.insert(dir);
          out.push_back({dir, it->second->Name, it->second->ID});
          break;
        }
        continue;
      }
      if (depth >= kDepth) continue;
      for (fs::directory_iterator i(dir, ec), end; !ec && i != end; i.increment(ec)) {
        if (!i->is_directory(ec) || i->is_symlink(ec)) continue;
        const std::string name = i->path().filename().string();
        if (skipped(name)) continue;
        todo.emplace_back(i->path().string(), depth + 1);
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) { return a.path < b.path; });
  return out;
}

}  // namespace varnel::desktop
