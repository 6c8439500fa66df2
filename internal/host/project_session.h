// The layout of a project session as the state file keeps it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/prompt/briefing.h"

namespace varnel::runner {

// The layout of a session started inside a hub project or read-only.
struct ProjectSession {
  std::string name;
  std::string key;
  bool worktree = false;
  std::vector<prompt::FolderNote> folders;
  std::vector<std::string> add_dirs;
  // Always written; absent (null) when the session has none.
  std::optional<std::map<std::string, std::string>> repos;
  bool guest = false;
  bool read_only = false;
  std::string side_dir;
};
// The branch each folder of a session is on, as its states' `ran_on` name
// them: its own folder `dir` under "" and each of its project's
// repositories (name to folder) under the repository's name.
std::map<std::string, std::string> ranOn(const std::string& dir,
                                         const std::map<std::string, std::string>& repos);

// Written by hand: `repos` is always written, null when there is none.
boost::json::value ToJson(const ProjectSession& p);
Status FromJson(const boost::json::value& v, ProjectSession& out);

}  // namespace varnel::runner
