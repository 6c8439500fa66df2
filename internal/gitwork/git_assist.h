// Assist folders of read-only sessions: a private, empty folder per thread
// under the clone root's ".varnel-assist", from which the agent reads the
// person's repositories; made and checked on first use, swept once it has
// not changed for 72 hours.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace varnel::runner {

class StateRecords;

// The real path of the thread's assist folder, made (0700) when missing;
// refused through a link, or where the read-only rules would keep the
// assistant out. `home` empty: the home folder is unknown.
Result<std::string> assistDir(const std::string& clone_root, const std::string& thread_id,
                              const std::string& home);

// The latest modification time in the folder's tree, or `start` when
// nothing is newer.
WallTime newest(const std::string& folder, WallTime start);

// Removes the assist folders that no running thread uses and that have not
// changed for 72 hours; the state file then forgets their read-only
// sessions.
void sweepAssistDirs(const std::string& clone_root, const std::function<bool(const std::string&)>& running,
                     StateRecords* state, const Clock& clock, Logger& log);

}  // namespace varnel::runner
