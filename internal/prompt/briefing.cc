#include "internal/prompt/briefing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/prompt/blocks.h"

namespace varnel::prompt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRuntimeTag = "varnel_runtime";
constexpr std::string_view kFoldersTag = "varnel_workspace_folders";
constexpr std::string_view kToolsTag = "varnel_tools";
constexpr size_t kFoldersBlockMax = 4000;
constexpr std::string_view kOldNoteHeading = "# Varnel session: ";

std::string runtimeSentence(const Briefing& b) {
  std::string s = "In case you are asked: you are running in Varnel, on the device \"";
  s += Line(b.device, 80);
  s += "\"";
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
  fs::path path = fs::path(p).lexically_normal();
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

std::string Briefing::Text() const {
  std::string hub = tools ? hub_text : Strip(hub_text, kToolsTag);
  std::vector<std::string> parts;
  parts.push_back(Block(kRuntimeTag, runtimeSentence(*this)));
  for (std::string& block : folderBlocks(*this)) parts.push_back(std::move(block));
  parts.push_back(std::move(hub));
  return Join(parts);
}

std::vector<FolderNote> FolderList(const ProjectFolders& project) {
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
    fs::path d(dir);
    if (fs::symlink_status(d / ".git", ec).type() != fs::file_type::not_found && !ec) continue;
    fs::path note = d / "CLAUDE.md";
    std::ifstream in(note, std::ios::binary);
    if (!in) continue;
    std::string head(kOldNoteHeading.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (static_cast<size_t>(in.gcount()) != head.size() || head != kOldNoteHeading) continue;
    in.close();
    fs::remove(note, ec);
  }
}

}  // namespace varnel::prompt
