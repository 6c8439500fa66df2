// Chief chats and resumed conversations as the turn engine meets them. A
// chief chat's agent conversation lives on the hub between turns, so each
// turn may run on another of the person's machines: its turn is checked
// here before it starts, its conversation is brought here during the
// project start, and a resumed Claude Code session gets its newest
// transcript put where Claude Code reads it before the agent starts. The
// module that moves conversations implements this; the composition hands
// it to the turn engine.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/host/programs.h"

namespace varnel::runner {

// What bringing a start's chief conversation here gave.
struct ChiefPlaced {
  bool placed = false;  // the agent resumes the conversation placed
  std::string problem;  // why it could not be brought, for people; "" when nothing failed
};

// The parts of a start or a resumed session these read.
struct ChiefTurn {
  std::string provider;
  std::string account;
  std::string session_id;
  std::string resume_from;
  bool guest = false;
  bool read_only = false;
  bool worktree = false;
  bool project = false;  // the start carries a project
  RawJson chief;         // the start's `chief`, empty when it has none
};

class ChiefChats {
 public:
  virtual ~ChiefChats() = default;
  // A chief chat's turn arrived: a turn lacking what it needs fails the
  // thread; else an agent still running in the thread is stopped first,
  // then `start` starts the turn as any project session.
  virtual void chiefStart(const Context& ctx, const std::string& thread_id, const ChiefTurn& turn,
                          const std::function<void()>& start) = 0;
  // Fetches the chief conversation the start carries from the hub and puts
  // it in place for the agent working in `dir`.
  virtual ChiefPlaced placeChief(const Context& ctx, const std::string& thread_id, const std::string& dir,
                                 const ChiefTurn& turn) = 0;
  // Makes the transcript of a resumed session working in `dir` ready
  // before its agent starts on `program`, as far as it can; nothing here
  // stops the launch.
  virtual void prepareResume(const Context& ctx, const std::string& thread_id, const std::string& dir,
                             const ChiefTurn& session, const Program& program) = 0;
};

}  // namespace varnel::runner
