// Sessions inside hub projects: each repository of the project gets its
// clone (the folder it was added from, a clone in the project folder, one
// found elsewhere on this machine, or a new one) and, for a new worktree,
// a worktree and branch of its own in the session folder; and before a
// start, each repository's branches as this machine has them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"
#include "internal/host/wire.h"
#include "internal/link/project.h"

namespace varnel::runner {

class GitWork;

using link::Project;
using link::ProjectRepo;

// The branch chosen for one repository of a start.
struct StartBranch {
  std::string from;
  std::string branch;
  bool existing = false;
  bool create = false;
};
VARNEL_RECORD(StartBranch, FIELD_OMIT(from), FIELD_OMIT(branch), FIELD_OMIT(existing), FIELD_OMIT(create));

// One repository of a session while its project is prepared.
struct RepoPlace {
  ProjectRepo repo;
  std::string name;   // its folder name inside the session
  std::string clone;  // the clone's folder
  bool reused = false;
};

struct PickedClone {
  std::string path;
  bool reused = false;  // it lies outside the project folder
};
// Finds or makes the clone of one repository of the project.
Result<PickedClone> cloneFor(GitWork& r, const Context& ctx, const std::string& thread_id,
                             const std::string& project_folder, const ProjectRepo& repo);

struct MadeWorktree {
  std::string branch;
  std::string base;
  std::string tip;
  bool made = false;
};
// The session's worktree of a clone, or the one already there.
Result<MadeWorktree> worktreeFor(GitWork& r, const Context& ctx, const std::string& thread_id,
                                 const std::string& dir, const std::string& want,
                                 const std::string& fork_from, bool chosen_base, bool named, bool guest,
                                 const RepoPlace& place);

// The clone's default branch; "" when none is known, and the run's error
// when git could not be asked.
Result<std::string> defaultBranch(const Context& ctx, const std::string& clone);

// The preparation of project starts over this runner.
std::shared_ptr<ProjectStarter> projectStarter(GitWork& r);

// The `start_branches` request.
struct StartBranchesAsk {
  std::string key;
  std::string dir;
  std::vector<ProjectRepo> repositories;
};
VARNEL_RECORD(StartBranchesAsk, FIELD(key), FIELD_OMIT(dir), FIELD(repositories));

struct RepoBranches {
  std::string id;
  std::string name;
  bool found = false;
  std::string current;
  int changed = 0;
  std::string default_;
  std::vector<std::string> local;
  std::vector<std::string> remote;
  std::map<std::string, std::string> worktrees;
};
VARNEL_RECORD(RepoBranches, FIELD(id), FIELD(name), FIELD(found), FIELD_OMIT(current), FIELD(changed),
              FIELD_OMIT_AS(default_, "default"), FIELD(local), FIELD(remote), FIELD_OMIT(worktrees));

struct StartBranchesAnswer {
  std::vector<RepoBranches> repos;
};
VARNEL_RECORD(StartBranchesAnswer, FIELD(repos));

// The request's sub-record, as the request carries it.
struct StartBranchesData {
  std::optional<StartBranchesAsk> start_branches;
};
VARNEL_RECORD(StartBranchesData, FIELD(start_branches));

Response startBranchesRequest(GitWork& r, const Context& ctx, const std::optional<StartBranchesAsk>& ask);
// The folder of an existing clone of the repository for a start, or "".
std::string startClone(GitWork& r, const StartBranchesAsk& ask, const ProjectRepo& repo);
Status repoBranches(const Context& ctx, const std::string& clone, RepoBranches& out);

}  // namespace varnel::runner
