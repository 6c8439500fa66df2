// Messages into a running turn: steered messages, a command stopped for
// one, and a background task stopped on request.
#include <fmt/format.h>

#include "internal/agent/typed.h"
#include "internal/host/wire.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNoSteering = "This agent cannot take a message while it works. Queue it instead.";
constexpr std::string_view kUnreadable = "The message could not be read.";
constexpr std::string_view kSteerLater =
    "The agent cannot take a message at this moment. Queue it, or try again.";
// The three places take the thread's folder, o_.Name and the text from folderHelp, in that order.
constexpr std::string_view kSteerNotAllowed = "Varnel may not use {} on {} any more. {}.";
// This bounds the agent's Steer call alone; the attachments are worked into the text before it
// starts to run.
constexpr Duration kSteerTime = seconds(10);
constexpr Duration kSteerTurnEnds = seconds(5);

}  // namespace

// Answers at most once, under the request's own id. An error that leaves the delivery open is only
// logged, and the request stays unanswered.
void Turns::steer(Host& host, const Context& ctx, const Frame& f) {
  const std::string& id = f.thread_id;
  auto refuse = [&](std::string_view text) { host.respond(f.id, id, Response{.error = std::string(text)}); };
  auto answer = [&](const Steered& s) { host.respond(f.id, id, Response{.data = RawJson{EncodeJson(s)}}); };
  std::optional<SteerRequest> r = readData<SteerRequest>(f);
  // Text is required even when the message has attachments.
  if (!r || !r->steer || r->steer->id.empty() || r->steer->text.empty()) return refuse(kUnreadable);
  const SteerMessage& m = *r->steer;
  ThreadPtr t = liveThread(id);
  if (!t) return refuse(kNoTurnToSteer);
  if (t->session.company && host.notLent() && !host.stopped()) return refuse(kNoLongerLent);
  agent::SessionAbilities can = t->sess->abilities();
  std::shared_ptr<agent::Runner> adapter = agentFor(t->session.provider);
  // Steering needs both the running session's steerer and an adapter that says its kind steers. A
  // provider without an adapter counts as one that does not.
  agent::SteerRunner* kind = adapter ? adapter->abilities().steer_runner : nullptr;
  if (!can.steerer || !kind || !kind->Steers()) return refuse(kNoSteering);
  // The folder is checked for each message, so one that is no longer allowed takes no more
  // steering even while its agent still runs.
  if (!host.allowed(t->dir)) {
    return refuse(fmt::format(fmt::runtime(kSteerNotAllowed), t->dir, o_.Name, folderHelp(t->dir)));
  }
  std::string text = attachText(ctx, t->dir, m.attachments, m.text);
  Status st = [&] {
    ScopedContext limit(WithTimeout(agent::WithTyped(ctx), kSteerTime, *o_.Now));
    return can.steerer->Steer(limit, m.id, text);
  }();
  if (st) {
    t->hold(m.id, true);
    // The second value is true only if the session has a tool steerer and that one says the
    // message waits; the answer then carries after_tool.
    return answer(Steered{"taken", can.tool_steerer && can.tool_steerer->SteerWaits(m.id)});
  }
  // The agent can report the end of a turn before the thread stops counting as busy. Waiting for
  // that keeps the hub, which then sends the message normally, from meeting a busy thread.
  if (Is(st.error(), agent::kErrNoTurn)) {
    if (turnEnds(t, kSteerTurnEnds)) return answer(Steered{"no_turn"});
    return refuse(kSteerLater);
  }
  if (Is(st.error(), agent::kErrTurnClosed)) {
    host.log().Info("runner: the agent cannot be steered now", {{"thread", id}, {"err", st.error()}});
    return refuse(kSteerLater);
  }
  // The agent may or may not have the message: any answer could mislead.
  host.log().Warn("runner: it is not known whether the agent got a steered message",
                  {{"thread", id}, {"err", st.error()}});
}

// Checks every 5 ms until the thread is idle or its agent has ended. The state is read before the
// clock, so an idle thread gives true at once even with a wait of zero.
bool Turns::turnEnds(const ThreadPtr& t, Duration wait) {
  MonoTime t0 = o_.Now->Now();
  while (t->isBusy() && !t->done.Closed()) {
    if (o_.Now->Since(t0) >= wait) return false;
    (void)o_.Now->Sleep(Context::Background(), milliseconds(5));
  }
  return true;
}

Response Turns::steerNow(const Context& ctx, const std::string& thread_id, const std::string& id) {
  ThreadPtr t = liveThread(thread_id);
  agent::ToolSteerer* now = t ? t->sess->abilities().tool_steerer : nullptr;
  if (!now) return Response{.error = std::string(kSteerRead)};
  Status st = now->SteerNow(ctx, id);
  if (st) return Answer(link::Empty{});
  // A steer that is gone is an ordinary race with the agent reading it, so it is not logged. The
  // caller gets the same answer for either error.
  if (!Is(st.error(), agent::kErrSteerGone)) {
    o_.Log->Warn("runner: a command could not be stopped for a steered message",
                 {{"thread", thread_id}, {"err", st.error()}});
  }
  return Response{.error = std::string(kSteerRead)};
}

Response Turns::stopTask(const Context& ctx, const std::string& thread_id, const std::string& task_id) {
  ThreadPtr t = liveThread(thread_id);
  // The agent may end between the lookup and this line, so its end is checked once more.
  if (!t || !t->sess || t->done.Closed())
    return Response{.error = "The agent is not running, so nothing of it runs in the background."};
  agent::TaskStopper* stopper = t->sess->abilities().task_stopper;
  if (!stopper || task_id.empty()) {
    return Response{.error = "This agent cannot stop one of its tasks by itself. Ask it to in a message."};
  }
  ScopedContext limit(WithTimeout(ctx, seconds(10), *o_.Now));
  Status st = stopper->StopTask(limit, task_id);
  if (!st) return Response{.error = "The task could not be stopped: " + st.error().message()};
  return Answer(link::Empty{});
}

}  // namespace varnel::runner
