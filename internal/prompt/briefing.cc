/*
 * Puts together the text appended to a session's system prompt and works out the folders that go
 * with a session. Briefing::Text joins the runtime block, the folder blocks and the hub text, in
 * that order. Names pass through Line and paths through Path before Block or Sections handles the
 * whole body. FolderList settles which folders count, and ClaudeDirs builds on it. NotesDirs lists
 * places for old notes, and DropOldNotes deletes them after checking both folder and file.
 */
#include "internal/prompt/briefing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/fd.h"
#include "internal/prompt/blocks.h"

namespace varnel::prompt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeTag = "varnel_runtime";
constexpr std::string_view kFoldersTag = "varnel_workspace_folders";
constexpr std::string_view kToolsTag = "varnel_tools";
constexpr size_t kFoldersBlockMax = 4000;
// The colon and space are part of the match, so a file starting "# Varnel session notes" is not
// taken for an old note.
constexpr std::string_view kOldNoteHeading = "# Varnel session: ";

std::string runtimeSentence(const Briefing& b) {
  std::string s = "In case you are asked: you are running in Varnel, on the device \"";
  s += Line(b.device, 80);
  s += "\"";
  // Comes before the general key test, which would otherwise present a company as a project with
  // the key COMPANY. The folder is named only when there is no key.
  if (b.project_key == kCompanyKey) {
    s += ", for the company \"" + Line(b.project_name, 120) + "\".";
  } else if (!b.project_key.empty()) {
    s += ", for the project \"" + Line(b.project_name, 120) + "\" (" + Line(b.project_key, 40) + ").";
  } else if (!b.folder.empty()) {
    s += ", in the folder " + Path(b.folder) + ".";
  } else {
    s += ".";
  }
  s += " No need to mention this otherwise. When you mention a file, link it by its absolute path, "
       "like [main.go](/full/path/to/main.go)";
  s += " (add #L42 for a line), so the person can open it in Varnel's file viewer.";
  return s;
}

std::vector<std::string> folderBlocks(const Briefing& b) {
  if (b.folders.empty()) return {};
  std::string t = "This session's folders on this device:\n";
  for (const FolderNote& f : b.folders) {
    t += "- " + Line(f.name, 100) + ": " + Path(f.path);
    if (b.worktree && !f.base.empty()) {
      t += " (a worktree made for this session from " + Line(f.base, 100) + ")";
    }
    t += "\n";
  }
  // Read-only wins over worktree: the advice on commits and branches is left out altogether.
  if (b.read_only) {
    t += "Each is its own git repository. You only read here.";
  } else {
    t += "Each is its own git repository: commit in each one separately.";
    if (b.worktree) {
      t += " Each worktree is on its own branch (`git branch --show-current` names it); work there, "
           "not in other clones.";
    }
  }
  return Sections(kFoldersTag, t, kFoldersBlockMax);
}

// A path without trailing separators, so that parent and name read right.
fs::path tidy(std::string_view p) {
  // lexically_normal keeps a trailing slash, and "/a/b/" would then have an empty file name and
  // "/a/b" as its parent. The loop stops at one character so that "/" survives.
  fs::path path = fs::path(p).lexically_normal();
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Whether the file at `note` is a regular file that begins with the old
// note heading. Opened without blocking, so that a named pipe left in a
// work folder cannot hold the launch up.
bool beginsWithOldHeading(const fs::path& note) {
  const UniqueFd file(::open(note.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return false;
  const int fd = file.get();
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string head(kOldNoteHeading.size(), '\0');
  size_t got = 0;
  // read may return less than asked for, so it repeats until the heading's length is reached. A
  // shorter file ends the loop early and does not match.
  while (regular && got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return regular && got == head.size() && head == kOldNoteHeading;
}

}  // namespace

std::string Briefing::Text() const {
  std::string hub = tools ? hub_text : Strip(hub_text, kToolsTag);
  std::vector<std::string> parts;
  parts.push_back(Block(kRuntimeTag, runtimeSentence(*this)));
  for (std::string& block : folderBlocks(*this)) parts.push_back(std::move(block));
  parts.push_back(std::move(hub));
  // The hub text does not go through Block, so its own tags stay intact. Join drops it when empty.
  return Join(parts);
}

std::vector<FolderNote> FolderList(const ProjectFolders& project) {
  // The two sources are never merged: one entry in folders is enough for repos to be ignored.
  if (!project.folders.empty()) return project.folders;
  std::vector<FolderNote> out;
  out.reserve(project.repos.size());
  // std::map orders its keys by byte, as the list wants.
  for (const auto& [name, path] : project.repos) out.push_back({name, path, ""});
  return out;
}

std::vector<std::string> ClaudeDirs(std::string_view work_dir, const ProjectFolders& project) {
  std::vector<std::string> dirs = project.add_dirs;
  for (const FolderNote& f : FolderList(project)) {
    if (f.path == work_dir) continue;
    if (std::find(dirs.begin(), dirs.end(), f.path) != dirs.end()) continue;
    dirs.push_back(f.path);
  }
  return dirs;
}

std::vector<std::string> NotesDirs(std::string_view work_dir) {
  std::vector<std::string> out{std::string(work_dir)};
  fs::path w = tidy(work_dir);
  fs::path parent = w.parent_path();
  fs::path grand = parent.parent_path();
  // "/c/.sessions/s1" adds "/c"; "/c/.sessions/s1/repo" adds "/c/.sessions/s1" and then "/c".
  if (parent.filename() == ".sessions") {
    out.push_back(grand.string());
  } else if (grand.filename() == ".sessions") {
    out.push_back(parent.string());
    out.push_back(grand.parent_path().string());
  }
  return out;
}

void DropOldNotes(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::error_code ec;
    const fs::path d(dir);
    // Only a folder known to have no .git entry is touched: a checkout, or
    // one whose .git cannot be looked at, keeps its CLAUDE.md.
    if (fs::symlink_status(d / ".git", ec).type() != fs::file_type::not_found) continue;
    const fs::path note = d / "CLAUDE.md";
    // The error_code overload reports a failed removal without throwing, so the remaining folders
    // still get their turn.
    if (beginsWithOldHeading(note)) fs::remove(note, ec);
  }
}

}  // namespace varnel::prompt
