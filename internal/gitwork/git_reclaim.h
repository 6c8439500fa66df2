// Session worktrees and reclaiming space: the worktrees sessions left on
// disk, listed with what they still hold, removed when idle and holding
// nothing (their branches stay), and made again on the session's next
// message.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/host/requests.h"

namespace varnel::runner {

class GitWork;
class StateRecords;

struct WorktreeRepo {
  std::string name;
  std::string path;
  std::string branch;
  int changes = 0;
  int unpushed = 0;
};
VARNEL_RECORD(WorktreeRepo, FIELD_OMIT(name), FIELD(path), FIELD(branch), FIELD(changes), FIELD(unpushed));

struct SessionWorktree {
  std::string thread_id;
  std::string dir;
  std::vector<WorktreeRepo> repos;
  std::int64_t bytes = 0;
  bool busy = false;
};
VARNEL_RECORD(SessionWorktree, FIELD(thread_id), FIELD(dir), FIELD(repos), FIELD(bytes), FIELD_OMIT(busy));

struct Worktrees {
  std::vector<SessionWorktree> items;
};
VARNEL_RECORD(Worktrees, FIELD(items));

// The request's sub-record "reclaim".
struct ReclaimAsk {
  std::vector<std::string> threads;
  std::vector<std::string> deleted;
  std::map<std::string, std::vector<std::string>> heads;
};
VARNEL_RECORD(ReclaimAsk, FIELD_OMIT(threads), FIELD_OMIT(deleted), FIELD_OMIT(heads));

struct Reclaimed {
  std::vector<std::string> removed;
  std::int64_t bytes = 0;
  std::vector<SessionWorktree> skipped;
};
VARNEL_RECORD(Reclaimed, FIELD(removed), FIELD(bytes), FIELD(skipped));

// One session that can be listed or removed: `dir` is removed as a whole
// (a plain-folder session's worktree, or a project's session folder).
struct SessionPlace {
  std::string id;
  std::string dir;
  std::vector<WorktreeRepo> repos;  // name and path
};

// The recorded session worktrees that still exist, by thread id; reclaimed
// threads are left out; the run's error when git could not be asked. Git
// never runs under the state file's lock.
Result<std::vector<SessionPlace>> sessionPlaces(const Context& ctx, StateRecords& state);

// The handlers of "worktrees" and "worktrees_remove".
Handlers ReclaimHandlers(GitWork& r);
Response worktreesAnswer(GitWork& r, const Context& ctx);
Response worktreesRemoveAnswer(GitWork& r, const Context& ctx, const RawJson& reclaim);

// Makes a reclaimed thread's worktrees again, before its next message;
// nothing when it is not reclaimed. On failure the record stays, so the
// next message tries again.
Status restoreWorktrees(GitWork& r, const Context& ctx, const std::string& thread_id);

}  // namespace varnel::runner
