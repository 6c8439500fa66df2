// Repository discovery from the disk alone, without running git: a bounded
// search of the home folder that puts the repositories the person recently
// worked in (Claude Code's session history) first, a description of the
// repository that holds one folder, and a short listing of subfolders for
// a folder picker.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::git::findrepos {

// The nine usual code folder names under a home folder, in this order.
extern const std::vector<std::string> kUsualFolders;

struct FoundRepo {
  std::string path;
  std::string name;
  std::string remote_url;
  WallTime last_work_at{};  // the zero time when there is none
  std::string source;       // "history", "scan", or "" for At
};
VARNEL_RECORD(FoundRepo, FIELD(path), FIELD(name), FIELD_OMIT(remote_url), FIELD_OMIT(last_work_at),
              FIELD_OMIT(source));

struct FoundRepos {
  std::vector<FoundRepo> repos;
  std::string home;
  int64_t took_ms = 0;
  bool timed_out = false;
  bool truncated = false;
  int64_t folders = 0;
};
VARNEL_RECORD(FoundRepos, FIELD(repos), FIELD(home), FIELD(took_ms), FIELD_OMIT(timed_out),
              FIELD_OMIT(truncated), FIELD(folders));

struct Dir {
  std::string path;
  bool repo = false;
};
VARNEL_RECORD(Dir, FIELD(path), FIELD_OMIT(repo));

struct Dirs {
  std::vector<Dir> dirs;
  std::string home;
};
VARNEL_RECORD(Dirs, FIELD(dirs), FIELD(home));

// The bounds of a search; the defaults are the product's.
struct Bounds {
  Duration limit = seconds(10);  // 0 or below: 10 s
  int most = 200;                // 0 or below: 200
  int64_t max_folders = 60000;
  int max_projects = 3000;  // Claude Code project folders read
};

// Searches the history, then the home folder, within the bounds; what was
// found when a bound stopped it is answered, with timed_out set. No clock
// means the real one.
FoundRepos Find(const Context& ctx, const std::string& home, Bounds bounds = {},
                const Clock* clock = nullptr);

// Describes the repository holding the folder the person typed; the error
// is the sentence shown to them.
Result<FoundRepo> At(const std::string& home, std::string_view text);

// Up to 40 subfolders for a folder picker, inside the home folder only.
Dirs ListDirs(const std::string& home, std::string_view text);

// True when "<folder>/.git" is a folder, not following a link (a linked
// worktree's or a submodule's .git file does not count).
bool IsRepo(const std::string& folder);

// Inner steps, open for tests.
std::string repoTopOf(const std::string& folder);
std::string worktreeMain(const std::string& git_file);
FoundRepo describeRepo(const std::string& folder, std::string source);
std::string originOf(const std::string& config);
std::string cleanRemote(std::string_view url);
WallTime lastHeadMove(const std::string& reflog);
std::string claudeName(std::string_view path);
std::string claudeFolder(std::string_view name);
std::string sessionFolder(const std::string& project_folder);
std::string expandHome(const std::string& home, std::string_view text);
std::string pathKey(const std::string& path);

}  // namespace varnel::git::findrepos
