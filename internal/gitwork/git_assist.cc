/*
 * Gives each thread a private folder to work from and later deletes the folders that have gone
 * quiet. assistDir makes the folder under the clone root, checks it and returns its resolved path.
 * sweepAssistDirs walks the same base folder, asks its callback which names are in use, and lets
 * newest find the last change in each remaining tree. The two share no memory, only the
 * ".varnel-assist" folder on disk, and the sweep knows a folder by its name there.
 */
#include "internal/gitwork/git_assist.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/agent/claude/claude.h"
#include "internal/git/run.h"
#include "internal/host/folder_names.h"
#include "internal/host/state_file.h"

namespace varnel::runner {

namespace fs = std::filesystem;

namespace {

constexpr auto kSweepAge = std::chrono::hours(72);
constexpr std::string_view kNoHome = "This machine has no home folder for Varnel's projects.";

// Asks about the path itself and does not follow it. A missing path is no link, so a first use
// passes.
bool isLink(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

// File times count on a clock of their own; they must be moved to the system clock before they can
// be compared with WallTime.
WallTime wallOf(fs::file_time_type t) {
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

Result<std::string> assistDir(const std::string& clone_root, const std::string& thread_id,
                              const std::string& home) {
  if (clone_root.empty()) return Failf("{}", kNoHome);
  std::error_code ec;
  // A folder that already exists is no error. The test below follows links, so the clone root may
  // itself be a link to a folder; the two levels under it may not.
  fs::create_directories(clone_root, ec);
  if (ec || !fs::is_directory(clone_root, ec)) return Failf("The folder {} could not be made.", clone_root);
  const fs::path base = fs::path(clone_root) / ".varnel-assist";
  const fs::path dir = base / safeFileName(thread_id);
  // The link check comes before the existence checks and mkdir, because fs::exists follows links
  // and would take a linked folder for one of our own.
  for (const fs::path& p : {base, dir}) {
    if (isLink(p)) {
      return Failf("{} is a link to elsewhere: Varnel will not run the issue assistant through it.",
                   p.string());
    }
  }
  if (!fs::exists(base, ec)) {
    // EEXIST counts as success: another start may have made the folder since the check above.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("The issue assistant's folder {} could not be made.", dir.string());
    }
  }
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("The issue assistant's folder {} could not be made.", dir.string());
    }
  }
  // Links higher up, in the clone root, are resolved here, so the check below judges the place
  // where the folder really lies.
  std::optional<std::string> real = git::realPath(dir.string());
  if (!real) return Failf("{}: the folder cannot be resolved", dir.string());
  // The rules are asked about a file inside the folder, not the folder: for the thread "t" under
  // "/h/.config/Varnel" that is "/h/.config/Varnel/.varnel-assist/t/x". Without a home folder the
  // check is skipped.
  if (!home.empty() && agent::claude::DeniedBy(agent::claude::HomeDeny, *real + "/x", home)) {
    return Failf(
        "Varnel's folder for the issue assistant, {}, is one the assistant may not read. Move Varnel's projects "
        "folder elsewhere.",
        *real);
  }
  return *real;
}

WallTime newest(const std::string& folder, WallTime start) {
  WallTime best = start;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // An error in the walk ends it, and the best time found so far stands. An entry whose time
  // cannot be read is only passed over.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    fs::file_time_type t = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (WallTime w = wallOf(t); w > best) best = w;
  }
  return best;
}

void sweepAssistDirs(const std::string& clone_root, const std::function<bool(const std::string&)>& running,
                     StateRecords* state, const Clock& clock, Logger& log) {
  if (clone_root.empty()) return;
  const fs::path base = fs::path(clone_root) / ".varnel-assist";
  std::error_code ec;
  // Does not follow a link, so a linked base is left alone, as is a missing one.
  if (fs::symlink_status(base, ec).type() != fs::file_type::directory) return;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e;
    // Plain files and links in the base are kept, whatever their age.
    if (it->symlink_status(e).type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (running && running(name)) continue;
    fs::file_time_type own = fs::last_write_time(it->path(), e);
    if (e) continue;
    // The youngest entry decides: a folder last changed 100 hours ago with a file changed 71 hours
    // ago stays. At exactly 72 hours it goes.
    if (clock.Wall() - newest(it->path().string(), wallOf(own)) < kSweepAge) continue;
    fs::remove_all(it->path(), e);
    if (e) {
      log.Warn("runner: an old issue assistant folder could not be removed",
               {{"folder", it->path().string()}, {"err", e.message()}});
      continue;
    }
    // Reached only after the removal worked; a folder that could not be removed keeps its record
    // and is tried again by the next sweep.
    if (state) state->dropReadOnly(name);
  }
}

}  // namespace varnel::runner
