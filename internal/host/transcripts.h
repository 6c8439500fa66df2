// Conversations moving between machines, as the turn engine meets them.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/host/turn_records.h"

namespace varnel::runner {

// What bringing a start's chief conversation here gave.
struct ChiefPlaced {
  bool placed = false;  // the agent resumes the conversation placed
  std::string problem;  // why it could not be brought, for people; "" when nothing failed
};

// Conversations moving between machines. Unset: nothing to prepare or end,
// and a chief conversation cannot be brought here (noChiefMoves).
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
  // Makes a resumed conversation's transcript ready before its agent starts.
  virtual void prepareResume(const Context& ctx, const std::string& thread_id, const std::string& provider,
                             const std::string& session_id) = 0;
  // Ends a pending handoff arrival of the thread.
  virtual void endArrival(const std::string& thread_id) = 0;
  // Places a chief turn's conversation package once its start ran.
  virtual void chiefTurnStart(const Context& ctx, const std::string& thread_id, const RawJson& start) = 0;
};

}  // namespace varnel::runner
