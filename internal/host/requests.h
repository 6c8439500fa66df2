// The request kinds and the handlers they plug into. Every "request" frame
// (but a steer) reaches one Handler by its kind; the dispatch guards it
// against crashes, applies the read-only rule and, for session kinds, the
// folder checks and the deadline of its kind, and sends the answer the
// handler returns exactly once.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/host/wire.h"

namespace varnel::runner {

// Steps a handler leaves for after its answer went out: an upload that
// begins once the hub has the answer, setup actions after a move. They run
// on the request's worker, in the order given.
class AfterAnswer {
 public:
  void then(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void run() {
    for (std::function<void()>& step : steps_) step();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// What a handler is asked: the frame as it came, its decoded data, for
// session kinds the folder the checks accepted ("" for thread and machine
// kinds), and where it leaves steps for after its answer (null when the
// dispatch runs none: the step then runs at once).
struct Ask {
  const Frame& frame;
  const link::Request& req;
  std::string folder;
  AfterAnswer* after = nullptr;
};

// Leaves `step` for after the answer, or runs it now when there is no
// after.
inline void ThenAfterAnswer(const Ask& ask, std::function<void()> step) {
  if (ask.after) {
    ask.after->then(std::move(step));
  } else {
    step();
  }
}

// Answers one request. The context is the request's deadline for session
// kinds, the connection's for the others; the returned answer is sent once.
using Handler = std::function<Response(const Context&, const Ask&)>;
using Handlers = std::map<std::string, Handler>;

// Who answers a kind: the name of the module that registered its handler,
// or one of the owners below. Every kind has exactly one owner, so a
// handler that is built but never registered shows as a stand-in.
//
// kOwnAnswers: the dispatch's own answers, the runner's own module.
// kStandIn: the answer of a kind of the table that no module registered
// ("Varnel on <name> cannot do this yet. ..."). kGivenHandler: a handler
// given in the runner's options in place of the built one. kNoOwner: a
// kind no tier routes ("This runner does not know that request.").
inline constexpr std::string_view kOwnAnswers = "dispatch";
inline constexpr std::string_view kStandIn = "stand-in";
inline constexpr std::string_view kGivenHandler = "given";
inline constexpr std::string_view kNoOwner = "nobody";

// The three tiers of requests: a thread's running session or its handoff
// (no folder check), the machine as a whole (no folder check), and a
// session's folder (the folder checks and a deadline by kind).
enum class Tier { kThread, kMachine, kSession };

struct KindRow {
  std::string_view kind;
  Tier tier;
  // How long the request may run; zero: as long as its connection lasts.
  Duration deadline{0};
  // The family whose one handler answers the kind; "" for a kind answered
  // by a handler of its own.
  std::string_view family{};
};

// Every request kind the dispatch routes, tier by tier; "steer" waits in
// the thread's queue and is listed for completeness.
std::span<const KindRow> RequestKinds();

// The one family of kinds: every kind that begins with this, those of the
// table and any other, goes to the one handoff handler, registered under
// this name.
inline constexpr std::string_view kDeviceMovePrefix = "device_move_";

// The row of a kind; any kind that begins with "device_move_" is a thread
// kind of that family. nullptr for a kind no tier knows.
const KindRow* LookupKind(std::string_view kind);

// The name a kind's handler is registered under: its family, else the kind
// itself.
std::string_view HandlerKind(std::string_view kind);

// The answer to a request whose data is not a request, or whose sub-record
// does not read.
inline constexpr std::string_view kRequestUnreadable = "The request could not be read.";

// The refusal of a kind this machine's build has nothing for, with the
// machine's name.
inline constexpr std::string_view kNotYet =
    "Varnel on {} cannot do this yet. Update Varnel there, then try again.";

// The refusal of a kind a read-only session may not ask for.
inline constexpr std::string_view kOnlyReads =
    "This session only reads: Varnel runs and changes nothing for it on this device.";

// The answers to a steer for a thread whose agent is not running, and to
// a "steer_now" that comes too late.
inline constexpr std::string_view kNoTurnToSteer =
    "The agent is not running, so there is no turn to steer. Send this as a normal message.";
inline constexpr std::string_view kSteerRead =
    "The agent has read this message already, or is not running a command any more.";

// The kinds a read-only session may ask for.
bool ReadOnlyKind(std::string_view kind);

// Answers with the record's JSON, or "The answer could not be sent." when
// it cannot be encoded.
template <typename T>
Response Answer(const T& value) {
  Result<std::string> data = TryEncodeJson(value);
  if (!data) return Response{.error = "The answer could not be sent."};
  return Response{.data = RawJson{std::move(*data)}};
}

// Answers with the record's JSON, or refuses with the error's sentence.
template <typename T>
Response AnswerOr(const Result<T>& r) {
  if (!r) return link::Refuse(r.error().message());
  return Answer(*r);
}

// The answer "{}".
inline Response Done() { return Response{.data = RawJson{"{}"}}; }

}  // namespace varnel::runner
