// The layout of a project session as the state file keeps it.
#include "internal/host/project_session.h"

#include <utility>

#include "internal/base/record.h"
#include "internal/git/branches.h"

namespace varnel::runner {

namespace {

// ProjectSession as it travels, `repos` kept as a JSON value so that "no
// repositories" is written as null.
struct ProjectWire {
  std::string name;
  std::string key;
  bool worktree = false;
  std::vector<prompt::FolderNote> folders;
  std::vector<std::string> add_dirs;
  boost::json::value repos;
  bool guest = false;
  bool read_only = false;
  std::string side_dir;
};
VARNEL_RECORD(ProjectWire, FIELD_OMIT(name), FIELD_OMIT(key), FIELD_OMIT(worktree), FIELD_OMIT(folders),
              FIELD_OMIT(add_dirs), FIELD(repos), FIELD_OMIT(guest), FIELD_OMIT(read_only),
              FIELD_OMIT(side_dir));

}  // namespace

std::map<std::string, std::string> ranOn(const std::string& dir,
                                         const std::map<std::string, std::string>& repos) {
  // Each folder is read as it is now, without a time limit of its own. A
  // branch git could not be asked for is left empty: the report is a hint
  // the next one corrects.
  std::map<std::string, std::string> out;
  out[""] = dir.empty() ? "" : git::branchOf(Context::Background(), dir).value_or("");
  for (const auto& [name, folder] : repos)
    out[name] = git::branchOf(Context::Background(), folder).value_or("");
  return out;
}

boost::json::value ToJson(const ProjectSession& p) {
  ProjectWire w{p.name, p.key, p.worktree, p.folders, p.add_dirs, nullptr, p.guest, p.read_only, p.side_dir};
  if (p.repos) w.repos = varnel::ToJson(*p.repos);
  return varnel::ToJson(w);
}

Status FromJson(const boost::json::value& v, ProjectSession& out) {
  ProjectWire w = TRY(varnel::FromJson<ProjectWire>(v));
  out = ProjectSession{w.name,       w.key,   w.worktree,  w.folders, w.add_dirs,
                       std::nullopt, w.guest, w.read_only, w.side_dir};
  if (!w.repos.is_null()) {
    auto repos = TRY((varnel::FromJson<std::map<std::string, std::string>>(w.repos)));
    out.repos = std::move(repos);
  }
  return {};
}

}  // namespace varnel::runner
