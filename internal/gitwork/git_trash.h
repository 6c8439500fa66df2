// The trash of removed session folders: items the state file holds, each a
// thread's folders moved aside. They can be listed with their size, looked
// into (largest entries, repositories that emptying would destroy) and
// emptied with the worktree administration folders that belonged to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/host/requests.h"

namespace varnel::git {
class CopyLocks;
}

namespace varnel::runner {

class GitWork;
class StateRecords;
struct TrashPart;

// The request's sub-record "trash".
struct TrashAsk {
  std::vector<std::string> ids;
  bool all = false;
};
VARNEL_RECORD(TrashAsk, FIELD_OMIT(ids), FIELD_OMIT(all));

struct TrashListed {
  std::string id;
  std::string thread_id;
  std::string move_id;
  WallTime at;
  std::int64_t bytes = 0;
  bool measured = false;
  std::vector<std::string> paths;
};
VARNEL_RECORD(TrashListed, FIELD(id), FIELD(thread_id), FIELD_OMIT(move_id), FIELD(at), FIELD(bytes),
              FIELD(measured), FIELD(paths));

struct Trash {
  std::vector<TrashListed> items;
  std::int64_t bytes = 0;
};
VARNEL_RECORD(Trash, FIELD(items), FIELD(bytes));

struct TrashEntry {
  std::string name;
  std::int64_t bytes = 0;
};
VARNEL_RECORD(TrashEntry, FIELD(name), FIELD(bytes));

struct TrashLook {
  std::string id;
  std::int64_t bytes = 0;
  std::vector<TrashEntry> entries;
  std::vector<std::string> repos;
  bool partial = false;
};
VARNEL_RECORD(TrashLook, FIELD(id), FIELD(bytes), FIELD(entries), FIELD(repos), FIELD_OMIT(partial));

struct TrashEmptied {
  std::vector<std::string> emptied;
  std::int64_t bytes = 0;
  std::vector<std::string> problems;
};
VARNEL_RECORD(TrashEmptied, FIELD(emptied), FIELD(bytes), FIELD_OMIT(problems));

// How far one look goes.
struct LookLimits {
  std::size_t entries = 500000;
  Duration time = seconds(90);
};

Trash trashList(StateRecords& state);
Result<TrashLook> trashLook(const Context& ctx, StateRecords& state, const std::string& id,
                            const Clock& clock, LookLimits limits = {});
TrashEmptied trashEmpty(const Context& ctx, StateRecords& state, git::CopyLocks& locks, const TrashAsk& ask);

// The administration folders in the clone's "worktrees" folder of the
// worktrees that lie in the moved folder, and of the recorded ones those
// still tied to it.
std::vector<std::string> worktreeAdmins(const Context& ctx, const std::string& clone, const std::string& to,
                                        const std::string& from);
std::vector<std::string> stillAdmins(const Context& ctx, const TrashPart& part);

// The handlers of "trash", "trash_look" and "trash_empty".
Handlers TrashHandlers(GitWork& r);

}  // namespace varnel::runner
