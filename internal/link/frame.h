// The envelope of every message on the hub link, both ways: one websocket
// text message holding one JSON object that names the frame's type, the
// request id, the hub thread and the person, around the raw JSON record of
// the type's own. The record stays raw until the code that handles the
// type decodes it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::link {

struct Frame {
  std::string type;
  // The hub's id of a request; a "response" carries the id it answers.
  std::string id;
  // The hub thread the frame concerns; a terminal key for "terminal" and
  // "terminal_output".
  std::string thread_id;
  // On hub frames, the person the hub acts for; the machine leaves it empty.
  std::string user_id;
  RawJson data;
};
VARNEL_RECORD(Frame, FIELD(type), FIELD_OMIT(id), FIELD_OMIT(thread_id), FIELD_OMIT(user_id),
              FIELD_OMIT(data));

// The data of "caught_up": an empty object.
struct Empty {};
VARNEL_RECORD(Empty);

// A frame with the four texts as given and no data.
Frame Encode(std::string_view type, std::string_view id, std::string_view thread_id,
             std::string_view user_id);

// A frame with the four texts as given and `value`'s JSON as its data, or
// the error when the value cannot be written as JSON.
template <typename T>
Result<Frame> Encode(std::string_view type, std::string_view id, std::string_view thread_id,
                     std::string_view user_id, const T& value) {
  auto text = TryEncodeJson(value);
  if (!text) return Fail(Wrapf(std::move(text).error(), "link: encode {}", type));
  Frame f = Encode(type, id, thread_id, user_id);
  f.data.text = std::move(*text);
  return f;
}

// The websocket text of a frame.
std::string FrameText(const Frame& frame);

// Reads one websocket text message as a frame; `data` keeps its exact text.
// Half a surrogate pair (an escape such as \ud83d without its partner)
// reads as U+FFFD.
Result<Frame> ParseFrame(std::string_view text);

// The frame type named in a message that may not parse, when it is a plain
// word of lower-case letters and "_"; "" otherwise.
std::string FrameTypeOf(std::string_view text);

// Decodes a frame's data as the record `T`; absent data reads as `T`'s
// empty value. Errors read "link: decode Hello: key ...".
template <typename T>
Result<T> DecodeData(const Frame& frame) {
  if (frame.data.empty()) return T{};
  auto r = DecodeJson<T>(frame.data.text);
  if (!r) return Fail(Wrapf(std::move(r).error(), "link: decode {}", RecordName<T>()));
  return r;
}

// The frame types the hub sends that the machine acts on; any other type is
// ignored without a word.
inline constexpr std::string_view kHubFrameTypes[] = {
    "welcome",        "start",          "send",   "chief_turn_start", "mode",     "model",       "reply",
    "restart",        "interrupt",      "stop",   "request",          "terminal", "vitals_pace", "notify",
    "company_device", "open_to_others", "deploy",
};

bool IsHubFrameType(std::string_view type);

// How a frame of the machine reaches the hub.
enum class FramePath {
  // Written on each new connection before anything else.
  kFirst,
  // Waits in the outbox until a connection writes it.
  kOutbox,
  // Written on the open connection at once, lost while there is none.
  kDirect,
};

struct MachineFrameType {
  std::string_view type;
  FramePath path;
};

inline constexpr MachineFrameType kMachineFrameTypes[] = {
    {"hello", FramePath::kFirst},
    {"caught_up", FramePath::kOutbox},
    {"turn_received", FramePath::kOutbox},
    {"state", FramePath::kOutbox},
    {"event", FramePath::kOutbox},
    {"turns_dropped", FramePath::kOutbox},
    {"response", FramePath::kOutbox},
    {"folders", FramePath::kOutbox},
    {"accounts", FramePath::kOutbox},
    {"limits", FramePath::kOutbox},
    {"renderer", FramePath::kOutbox},
    // A change of the hidden-input flag goes through the outbox instead.
    {"terminal_output", FramePath::kDirect},
    {"vitals", FramePath::kDirect},
};

// The row of a machine frame type, or nullptr for a type not in the table.
const MachineFrameType* LookupMachineFrameType(std::string_view type);

}  // namespace varnel::link
