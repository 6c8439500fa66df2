// The receiving device's steps once a package is unpacked and its places
// are known: the session folder, each repository's worktree under its
// clone's lock, the work folder, the session files, the conversation. The
// arrival is noted before each change, and any failure undoes it before it
// is returned, so a failed unpack leaves nothing of itself behind.
//
// What is the runner's stays the runner's, behind UnpackHost: the clone
// locks, the state file (forgetting, and later handing over), progress.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devicemove/arrival.h"
#include "internal/devicemove/conversation.h"
#include "internal/devicemove/records.h"
#include "internal/devicemove/unpack.h"

namespace varnel::devicemove {

class UnpackHost : public ArrivalHost {
 public:
  // Takes the clone's checkout lock, waiting without a limit, and returns
  // what frees it.
  virtual std::function<void()> lockClone(const Context& ctx, const std::string& clone) = 0;
  // Forgets the thread in the state file when it still names the
  // arrival's folder.
  virtual void forget(const arrival& a) = 0;
  virtual const ConversationHost& conversations() const = 0;
};

// Where the package goes, as the runner found it.
struct Placing {
  std::string thread_id;
  bool project = false;  // the move has a project
  bool one = false;      // the session works in one repository of it
  std::vector<placeRepo> places;
  std::string workspace;  // with a project
  std::string session;    // the session folder to make, with a project
  ConversationMove move;
  std::string to_name;  // the move's name for this device, in its messages
};

struct Arrived {
  DeviceMoveUnpacked answer;
  arrival made;  // for the table, once handed over
};

// Places everything of `got` (unpacked in `unpacked`). On failure the
// arrival is undone, then the error returned.
Result<Arrived> arrive(const Context& ctx, UnpackHost& host, Placing placing, const Received& got,
                       const std::string& unpacked);

}  // namespace varnel::devicemove
