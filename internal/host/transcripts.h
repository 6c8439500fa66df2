// Conversations moving between machines, as the turn engine meets them.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/host/chief_chats.h"
#include "internal/host/turn_records.h"

namespace varnel::runner {

// Conversations moving between machines. Unset: nothing to end, and a
// chief conversation cannot be brought here (noChiefMoves).
class Transcripts {
 public:
  virtual ~Transcripts() = default;
  // What a runner that moves no conversations answers: a start whose
  // `chief` names no package starts a new conversation, and one that names
  // a package is told it cannot be brought here.
  static ChiefPlaced noChiefMoves(const Start& start);
  // Fetches the chief conversation the start carries from the hub and puts
  // it in place for the agent working in `dir`.
  virtual ChiefPlaced placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                                 const Start& start) {
    (void)ctx, (void)thread_id, (void)dir;
    return noChiefMoves(start);
  }
  // Ends a pending handoff arrival of the thread.
  virtual void endArrival(const std::string& thread_id) = 0;
};

// What the chief rules read of a session or a start.
inline ChiefTurn chiefTurnOf(const Session& s) {
  return ChiefTurn{.provider = s.provider,
                   .account = s.account,
                   .session_id = s.session_id,
                   .resume_from = s.resume_from,
                   .guest = s.guest,
                   .read_only = s.read_only};
}
inline ChiefTurn chiefTurnOf(const Start& s) {
  ChiefTurn t = chiefTurnOf(static_cast<const Session&>(s));
  t.worktree = s.worktree;
  t.project = !s.project.empty() && s.project.text != "null";
  t.chief = s.chief;
  return t;
}

}  // namespace varnel::runner
