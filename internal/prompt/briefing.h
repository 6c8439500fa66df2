// The briefing appended to every agent session's system prompt: where it
// runs, how to link files so the person can open them, which folders belong
// to the session, and the hub's own instructions. Also the extra folders a
// Claude Code session may use, and the clean-up of session notes that
// earlier versions of the app left in work folders.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::prompt {

// One folder of a session as the state file keeps it.
struct FolderNote {
  std::string name;  // the repository or folder name shown
  std::string path;  // its folder on this device
  std::string base;  // for a worktree made for this session: its clone
};
VARNEL_RECORD(FolderNote, FIELD(name), FIELD(path), FIELD_OMIT(base));

// What a thread's project record contributes (the record itself lives in the
// runner's state file).
struct ProjectFolders {
  std::vector<std::string> add_dirs;
  std::vector<FolderNote> folders;
  std::map<std::string, std::string> repos;  // name to folder
};

// The project key that marks a company session.
inline constexpr std::string_view kCompanyKey = "COMPANY";

struct Briefing {
  std::string device;        // the machine's name
  std::string project_name;  // the company's name for a company session
  std::string project_key;
  std::string folder;  // the session's work folder
  std::vector<FolderNote> folders;
  bool worktree = false;  // the folders are worktrees made for the session
  bool tools = false;     // the hub's MCP tools reach this agent
  std::string hub_text;   // the hub's append_system_prompt
  bool read_only = false;

  // The whole appended prompt.
  std::string Text() const;
};

// The record's folders when it has any, else one note per repository, in
// name order.
std::vector<FolderNote> FolderList(const ProjectFolders& project);

// Folders to hand to Claude Code as extra folders: the record's add_dirs,
// then each folder of the session that is not the work folder, none twice.
std::vector<std::string> ClaudeDirs(std::string_view work_dir, const ProjectFolders& project);

// Folders that may hold old session notes for a work folder.
std::vector<std::string> NotesDirs(std::string_view work_dir);

// Removes old session notes (a CLAUDE.md that begins with the note heading)
// from folders that are not git checkouts. Errors are ignored.
void DropOldNotes(const std::vector<std::string>& dirs);

}  // namespace varnel::prompt
