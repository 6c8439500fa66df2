// Messages, steering and the turn picture: every steered message ends in
// exactly one "steered" event, whether Claude Code starts on it, confirms
// it at a turn end, or the adapter gives up on it.
#include <unistd.h>

#include "internal/agent/claude/fields.h"
#include "internal/agent/claude/session.h"
#include "internal/base/json.h"

namespace varnel::agent::claude {
namespace {

constexpr std::string_view kUnsaid =
    "This version of Claude Code does not say which messages it read, so this could not be confirmed.";
constexpr std::string_view kNeverStarted =
    "Claude Code did not start on this message, so it may not have read it.";

std::string interruptLine() { return controlLine("interrupt", nullptr); }

// The text whose start decides whether a message is a compaction.
const std::string& lastText(const Content& c) {
  // The function returns a reference, so the empty case needs a string that outlives the call.
  static const std::string kNone;
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  const auto& blocks = std::get<std::vector<textBlock>>(c);
  return blocks.empty() ? kNone : blocks.back().text;
}

}  // namespace

Event session::steeredEvent(const std::string& id, bool ok, std::string text) {
  return Event{.kind = std::string(kKindSteered),
               .at = clock_->Wall(),
               .text = std::move(text),
               .ok = ok,
               .request_id = id};
}

Status session::Send(const Context& ctx, const std::string& text) { return SendTurn(ctx, "", text); }

// Holding mu_ from the state change through the write keeps lines going out in the order their
// state was recorded. The lock order is mu_ first, then sm_; SteerNow and Steer nest them the same
// way.
Status session::SendTurn(const Context& ctx, const std::string& id, const std::string& text) {
  const Content content = contentFor(ctx, text);
  const std::string line = userMessage(id, content);
  MutexLock lock(mu_);
  {
    MutexLock steer(sm_);
    // Only a message sent during an open turn, with an id to report under, is tracked here. The
    // one that opens a turn gets no steered event from this list.
    if (st_.inTurn && !id.empty()) st_.queued.push_back(id);
    st_.inTurn = true;
    if (lastText(content).starts_with("/compact")) st_.compacting = true;
  }
  return writeLocked(line);
}

// Joins a message to the open turn. With no tool running it writes an interrupt and then the
// message; with a tool running it writes just the message and marks it afterTool, which SteerNow
// can later hurry along. An error return means the message is no longer tracked, so the caller has
// the only report of it.
Status session::Steer(const Context& ctx, const std::string& id, const std::string& text) {
  const std::string line = userMessage(id, contentFor(ctx, text));
  MutexLock lock(mu_);
  if (closed_.load()) return Fail(kErrNoTurn);
  bool interrupts = false;
  {
    MutexLock steer(sm_);
    if (!st_.inTurn) return Fail(kErrNoTurn);
    if (st_.compacting) return Fail(kErrTurnClosed);
    const bool tools = !st_.running.empty();
    // One interrupt is enough per turn: a second steer that finds stopping set sends its text
    // alone.
    interrupts = !tools && !st_.stopping;
    if (interrupts) st_.stopping = true;
    // Recorded before the write, so a "started" line that comes back quickly finds the entry in
    // taken().
    st_.unread.push_back({.id = id, .afterTool = tools});
  }
  Status st = interrupts ? writeLocked(interruptLine()) : OkStatus();
  if (st) st = writeLocked(line);
  if (!st) {
    MutexLock steer(sm_);
    std::erase_if(st_.unread, [&](const steered& s) { return s.id == id; });
    return Fail(kErrNoTurn);
  }
  return OkStatus();
}

// Needs sm_ held. A steer counts as waiting only while it was sent behind a tool, has not been
// started on, and some tool is still running.
bool session::waitingLocked(const std::string& id) {
  for (const auto& s : st_.unread) {
    if (s.id == id) return s.afterTool && !s.taken && !st_.running.empty();
  }
  return false;
}

bool session::SteerWaits(const std::string& id) {
  MutexLock lock(sm_);
  return waitingLocked(id);
}

Status session::SteerNow(const Context&, const std::string& id) {
  MutexLock lock(mu_);
  if (closed_.load()) return Fail(kErrSteerGone);
  {
    MutexLock steer(sm_);
    if (!waitingLocked(id)) return Fail(kErrSteerGone);
    if (st_.stopping) return OkStatus();  // an interrupt is on its way
    st_.stopping = true;
  }
  if (!writeLocked(interruptLine())) return Fail(kErrSteerGone);
  return OkStatus();
}

// The flag records that the wait ran out, and the byte makes the pipe readable for whoever is
// blocked on it.
void owedWake::fire() {
  due = true;
  const char one = 1;
  (void)!::write(pipe.write.get(), &one, 1);
}

// Needs sm_ held. Dropping owed also covers a timer callback that is already under way: it holds
// just a weak_ptr, so its lock() comes back null.
void session::disarmLocked() {
  if (st_.owedTimer) st_.owedTimer->Stop();
  st_.owedTimer.reset();
  st_.owed.reset();
}

// Keeps st_.running equal to the tool calls begun but not yet answered, by adding tool_use ids and
// erasing them on the matching tool_result. Steer reads that set to choose between interrupting
// and waiting. Needs sm_ held.
void session::followTools(const boost::json::value& line) {
  bool bad = false;
  Fields f(&line, &bad);
  const std::string type = f.str("type");
  auto items = [&]() -> const boost::json::array* {
    const auto* c = f.sub("message").get("content");
    return c ? c->if_array() : nullptr;
  };
  if (type == "assistant") {
    if (const auto* list = items()) {
      for (const auto& item : *list) {
        bool ib = false;
        Fields i(&item, &ib);
        if (i.str("type") == "tool_use" && !i.str("id").empty()) st_.running.insert(i.str("id"));
      }
    }
  } else if (type == "user") {
    if (const auto* list = items()) {
      for (const auto& item : *list) {
        bool ib = false;
        Fields i(&item, &ib);
        if (i.str("type") == "tool_result") st_.running.erase(i.str("tool_use_id"));
      }
    }
  } else if (type == "stream_event") {
    Fields ev = f.sub("event");
    Fields block = ev.sub("content_block");
    if (ev.str("type") == "content_block_start" && block.str("type") == "tool_use" &&
        !block.str("id").empty()) {
      st_.running.insert(block.str("id"));
    }
  } else if (type == "result") {
    // A tool whose result never came would otherwise make steers in the next turn wait for it.
    st_.running.clear();
  }
}

std::vector<Event> session::follow(const boost::json::value& v, std::vector<Event> events) {
  bool bad = false;
  Fields f(&v, &bad);
  const std::string type = f.str("type"), subtype = f.str("subtype"), parent = f.str("parent_tool_use_id");
  MutexLock lock(sm_);
  // Lines with a parent tool id belong to work nested inside a tool call, so their own tools must
  // not count as the main turn's.
  if (parent.empty()) followTools(v);
  for (const auto& e : events) {
    if (e.kind == kKindCompact && e.compact) st_.compacting = e.compact->status == "running";
  }
  if (type == "result") {
    // Unset and empty differ: unset means the result line carried no list, while an empty set
    // means it listed no message as read.
    std::optional<std::set<std::string>> read;
    if (const auto* list = f.get("user_message_uuids"); list && list->is_array()) {
      read.emplace();
      for (const auto& id : list->get_array()) {
        if (const auto* s = id.if_string()) read->emplace(s->data(), s->size());
      }
    }
    return turnEnded(read, std::move(events));
  }
  if (type == "command_lifecycle" && f.str("state") == "started")
    return taken(f.str("command_uuid"), std::move(events));
  if (((type == "assistant" || type == "stream_event") && parent.empty()) ||
      (type == "system" && subtype == "init")) {
    disarmLocked();  // a new turn has visibly started
  }
  return events;
}

std::vector<Event> session::taken(const std::string& id, std::vector<Event> events) {
  // A queued message is finished once reported, so it leaves the list. An unread one stays with
  // taken set, which stops turnEnded and giveUp from reporting it again.
  if (auto it = std::find(st_.queued.begin(), st_.queued.end(), id); it != st_.queued.end()) {
    st_.queued.erase(it);
    events.push_back(steeredEvent(id, true));
    return events;
  }
  for (auto& s : st_.unread) {
    if (s.id != id || s.taken) continue;
    s.taken = true;
    disarmLocked();
    events.push_back(steeredEvent(id, true));
    break;
  }
  return events;
}

// Settles each tracked message when a result line arrives, then decides whether the turn stays
// open for steers still unconfirmed. Needs sm_ held.
std::vector<Event> session::turnEnded(const std::optional<std::set<std::string>>& read,
                                      std::vector<Event> events) {
  std::vector<Event> out;
  for (const auto& id : st_.queued) {
    if (read && read->contains(id)) out.push_back(steeredEvent(id, true));
  }
  st_.queued.clear();
  std::vector<steered> kept;
  for (auto& s : st_.unread) {
    if (read && read->contains(s.id)) {
      if (!s.taken) out.push_back(steeredEvent(s.id, true));
    } else if (s.taken) {
      // its start was reported already
    } else {
      // Only turn ends without a list count against a steer. Without lists, unsaid goes 0 to 1 and
      // the steer is kept, then 1 to 2 and it is reported as unconfirmed. With a list that omits
      // it, the count stays put and the steer is kept.
      const int n = read ? s.unsaid : s.unsaid + 1;
      if (n >= 2) {
        out.push_back(steeredEvent(s.id, false, std::string(kUnsaid)));
      } else {
        s.unsaid = n;
        kept.push_back(s);
      }
    }
  }
  st_.unread = std::move(kept);
  const bool more = !st_.unread.empty();
  const bool was_stopping = st_.stopping;
  // Leftover steers are expected to start a turn of their own, so the session still counts as in a
  // turn and Steer keeps accepting messages.
  st_.inTurn = more;
  st_.compacting = false;
  st_.stopping = false;
  disarmLocked();
  if (more) {
    // Bounds that expectation: if no new turn shows itself within steerWait, the wake comes due.
    // follow() and taken() disarm it on signs of a start.
    st_.owed = std::make_shared<owedWake>();
    if (Result<PipeFds> made = Pipe()) {
      st_.owed->pipe = std::move(*made);
      std::weak_ptr<owedWake> weak = st_.owed;
      st_.owedTimer = clock_->AfterFunc(st_.steerWait, [weak] {
        if (auto s = weak.lock()) s->fire();
      });
    } else {
      st_.owed->due = true;  // nothing could wake the reader later
    }
  }
  // The turn's own events go after the steered ones already in out, and the turn-done event learns
  // through more whether another turn is owed.
  for (auto& e : events) {
    if (e.kind == kKindTurnDone) {
      e.more = more;
      if (was_stopping && more && !e.ok) {
        // The turn ended because of the interrupt sent for the steer.
        e.ok = true;
        e.text.clear();
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Closes a turn that turnEnded left open: the remaining steers fail first, then a turn-done event
// without more ends the wait.
std::vector<Event> session::neverStarted() {
  MutexLock lock(sm_);
  disarmLocked();
  st_.inTurn = false;
  std::vector<Event> out = giveUp(std::string(kNeverStarted));
  out.push_back(Event{.kind = std::string(kKindTurnDone), .at = clock_->Wall(), .ok = true});
  return out;
}

// Needs sm_ held, as neverStarted does. Steers already taken are dropped silently because taken()
// reported them.
std::vector<Event> session::giveUp(const std::string& reason) {
  std::vector<Event> out;
  for (const auto& s : st_.unread) {
    if (!s.taken) out.push_back(steeredEvent(s.id, false, reason));
  }
  st_.unread.clear();
  return out;
}

}  // namespace varnel::agent::claude
