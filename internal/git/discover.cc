/*
 * Finds git repositories on a device by reading folders and files inside .git, and describes each
 * by name, remote address and time of last work. Find gathers candidates twice, from the folders
 * named in Claude Code sessions and then from a breadth-first scan of the home folder. Both passes
 * feed one Search, which drops duplicates and holds the shared time limit; sorting and cutting
 * come last. At resolves one typed folder to its repository, and ListDirs completes a path while
 * it is typed.
 */
#include "internal/git/discover.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/git/discover_url.h"
#include "internal/git/run.h"

namespace varnel::git::findrepos {

namespace fs = std::filesystem;

const std::vector<std::string> kUsualFolders = {"Developer", "Projects", "code", "src",   "work",
                                                "dev",       "repos",    "git",  "GitHub"};

namespace {

// Levels left to open, counted down per level. From home at 3, a and a/b are opened, and a/b/c is
// only checked for being a repository. A preferred folder directly under home restarts at 4, so
// code/a/b/c is opened and code/a/b/c/d is the last one checked.
constexpr int kHomeLeft = 3;
constexpr int kPreferredLeft = 4;
constexpr size_t kTranscriptHead = 256 * 1024;
constexpr int kMaxDecodeReads = 400;
constexpr size_t kMaxGitFile = 4096;
constexpr size_t kReflogTail = 4096;
constexpr size_t kMaxListed = 40;

// Holds lower-case names, since lookups pass a lowered name. The set is allocated once and not
// freed, so no destructor runs on it at exit.
const std::set<std::string>& preferred() {
  static const std::set<std::string>* names = [] {
    auto* s = new std::set<std::string>;
    for (const std::string& n : kUsualFolders) s->insert(asciiLower(n));
    for (const char* n : {"documents", "desktop", "source", "workspace", "varnel"}) s->insert(n);
    return s;
  }();
  return *names;
}

// Entries must be in lower case, because skip lowers a name before looking it up.
const std::set<std::string>& skipped() {
  static const std::set<std::string> names = {"node_modules",   "vendor",
                                              "target",         "dist",
                                              "build",          "out",
                                              "library",        "pods",
                                              "appdata",        "application data",
                                              "local settings", "venv",
                                              "__pycache__",    "applications",
                                              "public",         "pictures",
                                              "music",          "movies",
                                              "videos",         "saved games",
                                              "contacts",       "favorites",
                                              "links",          "searches",
                                              "3d objects"};
  return names;
}

bool skip(std::string_view parent_name, std::string_view name) {
  if (name.starts_with(".") || name.starts_with("$")) return true;
  std::string l = asciiLower(name);
  if (skipped().contains(l)) return true;
  // "pkg" is an ordinary name elsewhere; only directly under "go" is it passed over.
  return l == "pkg" && asciiLower(parent_name) == "go";
}

struct Entry {
  std::string name;
  bool dir = false;   // a folder, not through a link
  bool link = false;  // a symbolic link
};

// The folder's entries sorted by name; nothing when it cannot be read.
std::optional<std::vector<Entry>> readEntries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> out;
  // An error while advancing ends the loop and keeps the entries read so far; only a folder that
  // cannot be opened gives nullopt.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Looks at the entry itself and not at a link's target, so a link to a folder has dir false.
    // The scan follows only dir entries and so cannot run in circles through links.
    fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    out.push_back(Entry{it->path().filename().string(), fs::is_directory(st), fs::is_symlink(st)});
  }
  // The system lists entries in no fixed order; sorting makes searches and limits pick the same
  // ones for the same contents.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::string lastPart(const std::string& path) {
  std::string c = cleanPath(path);
  size_t slash = c.rfind('/');
  return slash == std::string::npos ? c : c.substr(slash + 1);
}

WallTime mtime(const std::string& path) {
  struct stat st;
  // The zero time stands for unknown, and Find sorts repositories that have it last.
  if (::stat(path.c_str(), &st) != 0) return WallTime{};
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Searching state: what was seen, found, and whether to stop.
struct Search {
  // Both references must outlive the Search, which lives only as long as one call of Find.
  const Context& ctx;
  const Clock& clock;
  MonoTime start;
  Duration limit;
  FoundRepos answer;
  std::set<std::string> seen;

  bool stop() {
    // Cancellation is reported the same way as running out of time, so timed_out means the search
    // was cut short.
    if (ctx.Done() || clock.Since(start) > limit) {
      answer.timed_out = true;
      return true;
    }
    return false;
  }
  void add(const std::string& folder, const std::string& source) {
    // The first source to report a path wins. The history pass runs before the scan, so a
    // repository found by both keeps "history".
    if (!seen.insert(pathKey(folder)).second) return;
    answer.repos.push_back(describeRepo(folder, source));
  }
};

// The Claude Code session folders of the home folder, repeats included.
std::vector<std::string> claudeFolders(const std::string& home, Search& s, int max_projects) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  std::optional<std::vector<Entry>> top = readEntries(home);
  if (!top) return out;
  int projects = 0;
  for (const Entry& e : *top) {
    // A prefix test, so a folder such as .claude-work is read as well.
    if (!e.name.starts_with(".claude")) continue;
    const std::string dir = home + "/" + e.name + "/projects";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code dec;
      if (it->is_directory(dec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // The count runs across all matching folders together, not for each one. Stopping returns
      // what was gathered so far.
      if (++projects > max_projects || s.stop()) return out;
      // The folder recorded in a transcript is exact, while the project name has lost its
      // punctuation, so decoding the name is only the fallback. Folders that no longer exist are
      // dropped below.
      std::string folder = sessionFolder(dir + "/" + name);
      if (folder.empty()) folder = claudeFolder(name);
      if (folder.starts_with("/") && isFolder(folder)) out.push_back(folder);
    }
  }
  return out;
}

// Tries the entries of `at` against the start of `rest`, deepest first.
std::optional<std::string> decode(const std::string& at, std::string_view rest, int& reads) {
  // Nothing left to match means the path is complete. Otherwise each call uses up one read from a
  // budget shared by the whole search, since one name can stand for many paths.
  if (rest.empty()) return at;
  if (++reads > kMaxDecodeReads) return std::nullopt;
  std::optional<std::vector<Entry>> entries = readEntries(at);
  if (!entries) return std::nullopt;
  for (const Entry& e : *entries) {
    // Links are allowed here, unlike in the scan: each step shortens rest, so the recursion ends
    // even if a link points back.
    if (!e.dir && !e.link) continue;
    const std::string cn = claudeName(e.name);
    if (!rest.starts_with(cn)) continue;
    // The match must end at a dash or at the end of the text. For "my-app-src" both "my" and
    // "my-app" fit: "my" is tried first with "app-src" left, and if that leads nowhere "my-app" is
    // tried with "src".
    if (rest.size() != cn.size() && rest[cn.size()] != '-') continue;
    std::string_view sub = rest.size() == cn.size() ? std::string_view() : rest.substr(cn.size() + 1);
    std::string next = at == "/" ? "/" + e.name : at + "/" + e.name;
    if (std::optional<std::string> got = decode(next, sub, reads)) return got;
    if (reads > kMaxDecodeReads) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Wants a real .git folder. A .git file, as a linked worktree or submodule has, and a symbolic
// link both give false.
bool IsRepo(const std::string& folder) {
  struct stat st;
  return ::lstat((folder + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For comparing only: paths that differ just in ASCII case get the same key. The path as found is
// what is stored and opened.
std::string pathKey(const std::string& path) { return asciiLower(cleanPath(path)); }

// Each character other than an ASCII letter or digit becomes one dash, even if it takes several
// bytes. "/home/me/my.app" gives "-home-me-my-app", the same as "/home/me/my/app" would, which is
// why decode has to test real folders.
std::string claudeName(std::string_view path) {
  std::string out;
  for (std::string_view rest = path; !rest.empty();) {
    size_t n = DecodeRune(rest).width;
    char c = rest[0];
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    out.push_back(keep ? c : '-');
    rest.remove_prefix(n);
  }
  return out;
}

std::string claudeFolder(std::string_view name) {
  // The leading dash stands for the root slash, so a name without it cannot come from an absolute
  // path.
  if (!name.starts_with("-")) return "";
  int reads = 0;
  std::optional<std::string> got = decode("/", name.substr(1), reads);
  if (!got || !isFolder(*got)) return "";
  return *got;
}

std::string sessionFolder(const std::string& project_folder) {
  std::optional<std::vector<Entry>> entries = readEntries(project_folder);
  if (!entries) return "";
  std::string newest;
  WallTime newest_at{};
  for (const Entry& e : *entries) {
    if (e.dir || !e.name.ends_with(".jsonl")) continue;
    WallTime at = mtime(project_folder + "/" + e.name);
    // The empty test accepts the first transcript even when its time is unknown. On equal times
    // the earlier name stays.
    if (newest.empty() || at > newest_at) {
      newest = e.name;
      newest_at = at;
    }
  }
  if (newest.empty()) return "";
  std::ifstream in(project_folder + "/" + newest, std::ios::binary);
  // Reads at most the first 256 KiB. A line cut off at the end does not parse as JSON and is
  // skipped like any other unreadable line.
  std::string head(kTranscriptHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  for (const std::string& line : splitOn(head)) {
    Result<boost::json::value> v = ParseJson(line);
    if (!v || !v->is_object()) continue;
    const boost::json::value* cwd = v->as_object().if_contains("cwd");
    // The first non-empty string wins. If the newest transcript has none, the answer is empty and
    // older ones are not tried.
    if (cwd == nullptr || !cwd->is_string() || cwd->as_string().empty()) continue;
    return cleanPath(std::string(cwd->as_string()));
  }
  return "";
}

// Follows the .git file of a linked worktree back to the main checkout: "gitdir:
// /r/.git/worktrees/w" gives "/r". A submodule points into .git/modules instead and gives "", as
// does a relative path.
std::string worktreeMain(const std::string& git_file) {
  struct stat st;
  if (::stat(git_file.c_str(), &st) != 0 || st.st_size > static_cast<off_t>(kMaxGitFile)) return "";
  std::ifstream in(git_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view t = TrimSpace(text);
  if (!t.starts_with("gitdir:")) return "";
  std::string path(TrimSpace(t.substr(7)));
  size_t at = path.rfind("/.git/worktrees/");
  if (at == std::string::npos || at == 0) return "";
  std::string main = path.substr(0, at);
  if (!main.starts_with("/") || !IsRepo(main)) return "";
  return cleanPath(main);
}

// Climbs from the folder towards the root. A .git file that does not lead to a main checkout is
// passed over, so a submodule resolves to the repository around it.
std::string repoTopOf(const std::string& folder) {
  for (fs::path p = fs::path(cleanPath(folder));; p = p.parent_path()) {
    const std::string dot = (p / ".git").string();
    struct stat st;
    if (::lstat(dot.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return p.string();
      if (std::string main = worktreeMain(dot); !main.empty()) return main;
    }
    // The root is its own parent, which ends the climb.
    if (p == p.parent_path() || p.empty()) return "";
  }
}

std::string originOf(const std::string& config) {
  std::optional<std::vector<RemoteLine>> lines = remoteLines(config);
  if (!lines) return "";
  std::string fallback;
  // Origin wins wherever it stands in the config; otherwise the first remote with an address is
  // used.
  for (const RemoteLine& l : *lines) {
    if (l.remote == "origin") return l.url;
    if (fallback.empty()) fallback = l.url;
  }
  return fallback;
}

std::string cleanRemote(std::string_view url) {
  std::string_view t = TrimSpace(url);
  if (t.find("://") != std::string_view::npos) {
    std::optional<RemoteUrl> u = parseRemoteUrl(t);
    if (!u || u->host.empty()) return "";
    std::string query = u->has_query ? "?" + u->query : "";
    // Web addresses are rebuilt without their user part, so credentials in them do not reach the
    // answer. The ssh and git forms below keep the user, which an ssh login needs.
    if (u->scheme == "http" || u->scheme == "https") {
      return u->scheme + "://" + u->hostport + u->path + query;
    }
    if (u->scheme == "git" || u->scheme == "ssh" || u->scheme == "git+ssh") {
      std::string user = u->user.empty() ? "" : u->user + "@";
      return u->scheme + "://" + user + u->hostport + u->path + query;
    }
    return "";
  }
  // The user@host:path form. The host needs two or more characters, so a drive path such as C:/x
  // is not taken for one, and a backslash right after the colon is refused.
  static const RE2 scp(R"(^(?:[A-Za-z0-9._-]+@)?[A-Za-z0-9.-]{2,}:[^\\].*$)");
  if (t.find_first_of(" \t") != std::string_view::npos) return "";
  if (!RE2::FullMatch(t, scp)) return "";
  return std::string(t);
}

WallTime lastHeadMove(const std::string& reflog) {
  std::ifstream in(reflog, std::ios::binary | std::ios::ate);
  if (!in) return WallTime{};
  std::streamoff size = in.tellg();
  // Only the last 4096 bytes are read. A long last line may lose its start, which does no harm
  // because the time is counted from the end.
  std::streamoff from = size > static_cast<std::streamoff>(kReflogTail) ? size - kReflogTail : 0;
  in.seekg(from);
  if (!in) return WallTime{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t nl = text.rfind('\n');
  std::string last = nl == std::string::npos ? text : text.substr(nl + 1);
  // A line reads: old id, new id, name, address, seconds, zone, then a tab and the message.
  // Cutting at the tab leaves the seconds second from last, however many words the name has.
  last = last.substr(0, last.find('\t'));
  std::vector<std::string> fields;
  for (const std::string& f : splitOn(last, ' ')) {
    if (!TrimSpace(f).empty()) fields.push_back(trimSpace(f));
  }
  if (fields.size() < 4) return WallTime{};
  const std::string& ts = fields[fields.size() - 2];
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), secs);
  if (ec != std::errc() || end != ts.data() + ts.size() || secs <= 0) return WallTime{};
  return WallTime(std::chrono::seconds(secs));
}

FoundRepo describeRepo(const std::string& folder, std::string source) {
  FoundRepo r;
  r.path = folder;
  r.name = lastPart(folder);
  r.remote_url = cleanRemote(originOf(folder + "/.git/config"));
  r.last_work_at = lastHeadMove(folder + "/.git/logs/HEAD");
  // Without a usable log entry, the time the HEAD file changed stands in.
  if (r.last_work_at == WallTime{}) r.last_work_at = mtime(folder + "/.git/HEAD");
  r.source = std::move(source);
  return r;
}

FoundRepos Find(const Context& ctx, const std::string& home, Bounds bounds, const Clock* clock) {
  const Clock& c = clock != nullptr ? *clock : RealClock();
  // Zero or less means the default for these two bounds. The project and folder bounds are used as
  // given, so a folder bound of 0 ends the scan at its first folder.
  if (bounds.limit <= Duration::zero()) bounds.limit = seconds(10);
  if (bounds.most <= 0) bounds.most = 200;
  Search s{.ctx = ctx, .clock = c, .start = c.Now(), .limit = bounds.limit, .answer = {}, .seen = {}};
  s.answer.home = home;
  for (const std::string& folder : claudeFolders(home, s, bounds.max_projects)) {
    if (s.stop()) break;
    std::string top = repoTopOf(folder);
    if (!top.empty()) s.add(top, "history");
  }
  struct Place {
    std::string path;
    int left;
  };
  // A queue and not recursion: nearer folders come first, so a search that is cut short has
  // covered the shallow levels.
  std::deque<Place> queue;
  if (!home.empty()) queue.push_back(Place{home, kHomeLeft});
  while (!queue.empty()) {
    Place p = std::move(queue.front());
    queue.pop_front();
    if (s.stop()) break;
    if (++s.answer.folders > bounds.max_folders) {
      // Reaching the folder bound sets the same flag as running out of time.
      s.answer.timed_out = true;
      break;
    }
    std::optional<std::vector<Entry>> entries = readEntries(p.path);
    if (!entries) continue;
    const bool at_home = p.path == home;
    auto git =
        std::find_if(entries->begin(), entries->end(), [](const Entry& e) { return e.name == ".git"; });
    // A repository is not searched further, so others nested in it are not found by the scan. A
    // .git file ends the descent without adding anything. Home itself is exempt, since a home kept
    // in git would otherwise hide all the projects below it.
    if (git != entries->end() && !at_home) {
      if (git->dir) s.add(p.path, "scan");
      continue;
    }
    const std::string parent = lastPart(p.path);
    for (const Entry& e : *entries) {
      if (!e.dir || skip(parent, e.name)) continue;
      int left = at_home && preferred().contains(asciiLower(e.name)) ? kPreferredLeft : p.left - 1;
      std::string child = p.path == "/" ? "/" + e.name : p.path + "/" + e.name;
      // At the last level one look for .git replaces listing the folder. It still counts as a
      // folder in the answer, though the bound is only tested when the next place is taken from
      // the queue.
      if (left <= 0) {
        ++s.answer.folders;
        if (IsRepo(child)) s.add(child, "scan");
        continue;
      }
      queue.push_back(Place{std::move(child), left});
    }
  }
  // Latest work first, then the undated ones by path. Dated repositories with equal times keep the
  // order they were found in.
  std::stable_sort(s.answer.repos.begin(), s.answer.repos.end(), [](const FoundRepo& a, const FoundRepo& b) {
    const bool ta = a.last_work_at != WallTime{}, tb = b.last_work_at != WallTime{};
    if (ta != tb) return ta;
    if (ta) return a.last_work_at > b.last_work_at;
    return a.path < b.path;
  });
  // Cut only after sorting, so the repositories dropped are those with the oldest or unknown work.
  if (s.answer.repos.size() > static_cast<size_t>(bounds.most)) {
    s.answer.repos.resize(static_cast<size_t>(bounds.most));
    s.answer.truncated = true;
  }
  s.answer.took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.Since(s.start)).count();
  // A member of a local object is not moved on return by itself; without std::move the whole list
  // would be copied.
  return std::move(s.answer);
}

// Expands only the user's own home; a form such as "~name" is left as typed.
std::string expandHome(const std::string& home, std::string_view text) {
  if (text == "~") return home;
  if (text.starts_with("~/") || text.starts_with("~\\")) return (fs::path(home) / text.substr(2)).string();
  return std::string(TrimSpace(text));
}

Result<FoundRepo> At(const std::string& home, std::string_view text) {
  std::string path = expandHome(home, text);
  if (path.empty() || !path.starts_with("/")) {
    return Failf("Give the folder as a full path, like {}.", (fs::path(home) / "code" / "app").string());
  }
  path = cleanPath(path);
  if (!isFolder(path)) return Failf("There is no folder {} on this device.", path);
  // A folder deep inside a repository is accepted, and the answer describes the repository that
  // holds it.
  std::string top = repoTopOf(path);
  if (top.empty()) {
    return Failf("{} is not a git repository. Run git init in it first, or pick another folder.", path);
  }
  return describeRepo(top, "");
}

// Splits what was typed into a folder to list and a prefix to match. "/h/co" lists /h for names
// starting with "co", "/h/co/" lists everything in /h/co, and empty text lists home. Input that
// cannot be completed gives an empty list and not an error.
Dirs ListDirs(const std::string& home, std::string_view text) {
  Dirs d;
  d.home = home;
  if (home.empty()) return d;
  std::string path = expandHome(home, text);
  std::string listed, prefix;
  if (path.empty()) {
    listed = home;
  } else if (!path.starts_with("/")) {
    return d;
  } else if (path.ends_with("/")) {
    listed = cleanPath(path);
  } else {
    fs::path p(path);
    listed = cleanPath(p.parent_path().string());
    prefix = asciiLower(p.filename().string());
  }
  // Listing stays within home: any other folder gives no entries.
  if (!inside(pathKey(listed), pathKey(home))) return d;
  std::optional<std::vector<Entry>> entries = readEntries(listed);
  if (!entries) return d;
  for (const Entry& e : *entries) {
    // Entries come sorted by name, so the limit keeps the first 40 matches in that order.
    if (d.dirs.size() >= kMaxListed) break;
    if (!e.dir || e.name.starts_with(".") || e.name.starts_with("$")) continue;
    if (!asciiLower(e.name).starts_with(prefix)) continue;
    std::string child = listed == "/" ? "/" + e.name : listed + "/" + e.name;
    d.dirs.push_back(Dir{child, IsRepo(child)});
  }
  return d;
}

}  // namespace varnel::git::findrepos
