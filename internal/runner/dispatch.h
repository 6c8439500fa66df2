// The small rules of the frame dispatch, as pure functions of a frame.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/host/wire.h"

namespace varnel::runner {

// Frame types the dispatch treats as thread commands.
bool isThreadCommand(const std::string& type);
// "start", "send" and "chief_turn_start": the commands that carry a turn.
bool carriesTurn(const std::string& type);
// The `turn` of a frame's data; "" when the data does not read or has none.
std::string turnOf(const Frame& frame);
// A request whose data has `kind` "steer".
bool isSteer(const Frame& frame);
// A "stop" applies when its data is empty or unreadable, its `turn` is
// empty, or its `turn` equals the last turn acknowledged for the thread.
bool stopApplies(const Frame& frame, const std::string& last_turn);

}  // namespace varnel::runner
