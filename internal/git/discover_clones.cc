#include "internal/git/discover_clones.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/git/discover_url.h"

namespace varnel::git::suggest {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>>& skipped() {
  static const std::set<std::string, std::less<>> names = {"node_modules", "vendor",  "target", "dist",
                                                           "build",        "Library", "Pods"};
  return names;
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

struct Walk {
  const std::map<std::string, const Repository*>& keys;
  const std::vector<std::string>& skip;
  int folders = 0;
  bool over = false;
  std::set<std::string> found;
  std::vector<Suggestion> out;

  void visit(const std::string& folder, int depth) {
    if (over) return;
    if (++folders > kMaxFolders) {
      over = true;
      return;
    }
    if (isFolder(folder + "/.git")) {
      if (found.contains(folder) || inside(folder, skip)) return;
      for (const std::string& url : Remotes(folder + "/.git/config")) {
        auto it = keys.find(Key(url));
        if (it == keys.end() || it->first.empty()) continue;
        found.insert(folder);
        out.push_back(Suggestion{folder, it->second->Name, it->second->ID});
        break;
      }
      return;
    }
    if (depth >= kMaxDepth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
      std::string name = it->path().filename().string();
      if (name.starts_with(".") || skipped().contains(name)) continue;
      names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      visit(folder == "/" ? "/" + name : folder + "/" + name, depth + 1);
      if (over) return;
    }
  }
};

}  // namespace

std::string Key(std::string_view url) {
  std::string_view t = TrimSpace(url);
  if (t.empty()) return "";
  std::string host;
  std::string_view path;
  std::string path_holder;
  if (t.find("://") == std::string_view::npos) {
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return "";
    std::string_view before = t.substr(0, colon);
    size_t at = before.rfind('@');
    host = std::string(at == std::string_view::npos ? before : before.substr(at + 1));
    path = t.substr(colon + 1);
  } else {
    std::optional<RemoteUrl> u = parseRemoteUrl(t);
    if (!u || u->host.empty()) return "";
    host = u->host;
    path_holder = u->path;
    path = path_holder;
  }
  if (host.empty()) return "";
  path = trimSlashes(path);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  path = trimSlashes(path);
  if (path.empty()) return "";
  return asciiLower(host) + "/" + asciiLower(path);
}

std::vector<std::string> Remotes(const std::string& config) {
  std::vector<std::string> out;
  if (std::optional<std::vector<RemoteLine>> lines = remoteLines(config)) {
    for (RemoteLine& l : *lines) out.push_back(std::move(l.url));
  }
  return out;
}

bool inside(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    std::string c = cleanPath(f);
    if (path == c || path.starts_with(c == "/" ? c : c + "/")) return true;
  }
  return false;
}

std::vector<Suggestion> Find(const std::vector<std::string>& roots, const std::vector<Repository>& repos,
                             const std::vector<std::string>& skip) {
  std::map<std::string, const Repository*> keys;
  for (const Repository& r : repos) {
    for (const std::string& url : r.URLs) {
      if (std::string k = Key(url); !k.empty()) keys[k] = &r;
    }
  }
  if (keys.empty()) return {};
  Walk w{.keys = keys, .skip = skip};
  for (const std::string& root : roots) {
    std::string c = cleanPath(root);
    if (!isFolder(c)) continue;
    w.visit(c, 0);
    if (w.over) break;
  }
  std::sort(w.out.begin(), w.out.end(),
            [](const Suggestion& a, const Suggestion& b) { return a.path < b.path; });
  return std::move(w.out);
}

}  // namespace varnel::git::suggest
