// A message to a thread: to its live agent (which catches up with the
// message's settings first), to a resumed one, or after a compaction turn
// of its own; and the snapshots each turn begins with.
#include <fmt/format.h>

#include "internal/agent/typed.h"
#include "internal/git/run.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

// A message ends in send in one of three ways: refused, given to the live agent, or passed to
// launch. With compact_first set, compactThenSend runs /compact as a turn and keeps the real
// message in after_compact_ until the pump takes it out at that turn's end and calls
// sendAfterCompact. after_compact_ and baselines_ are keyed by thread id and guarded by mu_, since
// the pump works beside the sender.
constexpr std::string_view kNotAllowedAnyMore =
    "Varnel may not use {} on {} any more. {}, then send a message again.";
constexpr std::string_view kLostAfterCompact =
    "The agent stopped after compacting, before it got your message. Send it again.";
constexpr std::string_view kNoReadOnlyRecord =
    "This device has no record of starting this read-only session. Start a new conversation.";

}  // namespace

void Turns::compactThenSend(Host& host, const Context& ctx, const std::string& id, Send msg, ThreadPtr t) {
  // Clearing compact_first keeps send from coming straight back here; send then meets the same
  // folder check and reports the refusal. msg is moved from, so callers return at once.
  auto plainly = [&] {
    msg.compact_first = false;
    send(host, ctx, id, std::move(msg));
  };
  if (t) {
    if (!host.allowed(t->dir)) return plainly();
    // Kept before /compact is sent: the compaction may end before Send returns, and the pump would
    // then find no entry and treat it as the final turn.
    keepAfterCompact(id,
                     AfterCompact{msg.turn, attachText(ctx, t->dir, msg.attachments, msg.text), msg.typed});
    // The compaction turn has no id of its own; sendAfterCompact begins the message's turn with
    // the real one.
    turnBegins(ctx, id, t->dir, "");
    // Busy and working before the agent has it, so a turn that ends at
    // once is not overtaken.
    t->setBusy(true);
    host.setState(id, State{.state = "working"});
    if (t->sess->Send(ctx, "/compact")) return;
    // The agent refused: it starts again and compacts as its first turn.
    (void)takeAfterCompact(id);
    t->stop();
    // The old agent's exit takes any entry stored under this id, so its end is awaited before the
    // message is kept again below.
    waitEnded(t, kResendWait);
  }
  std::optional<std::string> folder = host.allowed(msg.folder);
  if (!folder) return plainly();
  keepAfterCompact(id,
                   AfterCompact{msg.turn, attachText(ctx, *folder, msg.attachments, msg.text), msg.typed});
  host.setState(id, State{.state = "working", .account = runsOn(msg, msg.resume)});
  Session s = static_cast<const Session&>(msg);
  // The message's turn id must not be spent on /compact; it stays in the kept entry.
  s.turn.clear();
  launch(host, ctx, id, *folder, msg.resume, "/compact", std::move(s));
  // With no live thread no compaction will end, and a leftover entry would be sent at a later
  // agent's turn end.
  if (!liveThread(id)) (void)takeAfterCompact(id);
}

// Finding and removing happen under one lock, so of two callers only one gets the message. Returns
// nullopt when nothing is kept.
std::optional<Turns::AfterCompact> Turns::takeAfterCompact(const std::string& id) {
  MutexLock lock(mu_);
  auto it = after_compact_.find(id);
  if (it == after_compact_.end()) return std::nullopt;
  AfterCompact entry = std::move(it->second);
  after_compact_.erase(it);
  return entry;
}

void Turns::keepAfterCompact(const std::string& id, AfterCompact entry) {
  MutexLock lock(mu_);
  // A newer message replaces one still kept for the same thread.
  after_compact_[id] = std::move(entry);
}

void Turns::sendAfterCompact(Host& host, const ThreadPtr& t, const AfterCompact& entry) {
  // The typed mark lived in the context of the original call, so it is put back from the entry.
  Context ctx = entry.typed ? agent::WithTyped(Context::Background()) : Context::Background();
  turnBegins(ctx, t->id, t->dir, entry.turn);
  if (!sendTurn(ctx, *t->sess, entry.turn, entry.text)) fail(host, t->id, std::string(kLostAfterCompact));
}

void Turns::send(Host& host, const Context& in, const std::string& id, Send msg) {
  ThreadPtr t = liveThread(id);
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  // The stored record counts too, so a session stays read-only after its agent has ended.
  bool read_only_thread = (t && t->read_only) || (recorded && recorded->read_only);
  if (!read_only_thread && msg.read_only) {
    // Any trace of the session, live or recorded, means it exists as an ordinary one. Without a
    // trace the request is refused as well, with another reason.
    if (t || recorded || (o_.State && o_.State->dir(id))) {
      host.log().Error("runner: a message asked to make an ordinary session read-only; refused",
                       {{"thread", id}});
      return fail(host, id, std::string(kNotReadOnly));
    }
    host.log().Warn("runner: a read-only message for a session this device has no record of; refused",
                    {{"thread", id}});
    return fail(host, id, std::string(kNoReadOnlyRecord));
  }
  // A message cannot lift the restriction: the flag is forced on before msg reaches launch.
  if (read_only_thread) msg.read_only = true;
  if (o_.GitWork) {
    if (Status made = o_.GitWork->restoreWorktrees(in, id); !made) {
      return fail(host, id, made.error().message() + " Its branch is kept; start a new session from it.");
    }
  }
  if (msg.quiet) host.setQuiet(id);
  Context ctx = msg.typed ? agent::WithTyped(in) : in;
  // Only an idle agent is restarted for new settings. A busy one keeps the old values, and the
  // next message compares again.
  if (t && !t->isBusy() &&
      (normalised(msg.auto_compact) != t->auto_compact || msg.fallback_model != t->fallback)) {
    host.log().Info(
        "runner: the auto-compact setting or fallback model changed; resuming the session with it",
        {{"thread", id}});
    t->stop();
    waitEnded(t, kRestartWait);
    // Sends the rest of the method down the path without a live agent.
    t = nullptr;
  }
  // A busy thread skips the compaction, and its message goes to the running agent below.
  if (msg.compact_first && msg.provider == "claude" && !msg.guest && (!t || !t->isBusy())) {
    return compactThenSend(host, ctx, id, std::move(msg), t);
  }
  if (t) {
    if (!host.allowed(t->dir) && !t->read_only) {
      t->stop();
      return fail(host, id,
                  fmt::format(fmt::runtime(kNotAllowedAnyMore), t->dir, o_.Name, folderHelp(t->dir)));
    }
    catchUp(host, ctx, *t, msg);
    std::string text = attachText(ctx, t->dir, msg.attachments, msg.text);
    // Read before setBusy(true); afterwards it would be true for each message, and all of them
    // would be held.
    bool busy = t->isBusy();
    turnBegins(ctx, id, t->dir, msg.turn);
    // A message taken while the turn runs waits inside the agent until the
    // turn ends or the agent says it read it in. The thread is held, busy
    // and working before the agent has the text, so a turn that ends at
    // once is not overtaken by them.
    if (busy) t->hold(msg.turn, false);
    t->setBusy(true);
    host.setState(id, State{.state = "working"});
    if (Status st = sendTurn(ctx, *t->sess, msg.turn, text); !st) {
      host.log().Info("runner: the agent could not take a message; resuming its session",
                      {{"thread", id}, {"err", st.error()}});
      t->stop();
      waitEnded(t, kResendWait);
      host.setState(id, State{.state = "working", .account = runsOn(msg, true)});
      // Resumes whatever msg.resume says, as the session already exists, and reuses the text with
      // its attachments already in it.
      return launch(host, ctx, id, t->dir, true, std::move(text), static_cast<const Session&>(msg));
    }
    return;
  }
  std::optional<std::string> folder = host.allowed(msg.folder);
  if (!folder) {
    return fail(host, id,
                fmt::format(fmt::runtime(kNotAllowedAnyMore), msg.folder, o_.Name, folderHelp(msg.folder)));
  }
  host.setState(id, State{.state = "working", .account = runsOn(msg, msg.resume)});
  std::string text = attachText(ctx, *folder, msg.attachments, msg.text);
  launch(host, ctx, id, *folder, msg.resume, std::move(text), static_cast<const Session&>(msg));
}

// The turn id reaches the agent only if there is one and the session can take it; otherwise the
// text goes alone.
Status Turns::sendTurn(const Context& ctx, agent::Session& sess, const std::string& turn,
                       const std::string& text) {
  agent::TurnSender* ts = sess.abilities().turn_sender;
  if (!turn.empty() && ts != nullptr) return ts->SendTurn(ctx, turn, text);
  return sess.Send(ctx, text);
}

void Turns::turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                       const std::string& turn) {
  TurnGit* git = o_.GitWork;
  if (!git) return;
  git->turnBegins(ctx, thread_id, dir, turn, [this, thread_id](std::map<std::string, std::string> trees) {
    MutexLock lock(mu_);
    // Replaces the whole map, so only the latest snapshot of the thread's repositories is kept.
    baselines_[thread_id] = std::move(trees);
  });
}

// Gives nullopt for an unknown thread or repository. The result is a copy, since the map may be
// replaced once the lock is released.
std::optional<std::string> Turns::turnBase(const std::string& thread_id, const std::string& repo) {
  MutexLock lock(mu_);
  auto t = baselines_.find(thread_id);
  if (t == baselines_.end()) return std::nullopt;
  auto r = t->second.find(repo);
  if (r == t->second.end()) return std::nullopt;
  return r->second;
}

}  // namespace varnel::runner
