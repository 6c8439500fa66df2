// The event pump of a thread's agent: merges the main agent's text and
// thinking deltas, cuts tool output, moves the thread through its states
// and decides what an agent's exit means.
#include <utility>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/host/reasons.h"
#include "internal/host/state_file.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

// Events come off the session's queue one at a time in pump, which forwards most of them to the
// host and keeps the busy flag, open permission requests and background job count in step. When
// the queue is empty and no deadline is pending, pump gives its continuation to park and returns
// false; waitParked waits on the parked queues together and starts that pump again. runPump joins
// the two and cleans up only after pump returns true. The thread's mode and open requests change
// under t->mu, threads_ and running_pumps_ under mu_, and parked_ under park_mu_.
constexpr std::string_view kLostConversation =
    "The earlier conversation of this session could not be found, so Varnel started a new one under the same "
    "session. Memory and the chat's history are still here.";
constexpr std::string_view kLostConversationFirst =
    "Varnel could not find this session's earlier conversation on this device or on the hub, so this is a new "
    "conversation under the same session. Use recall (Varnel's memory) and the session's earlier messages to "
    "catch up, and tell the person once.";
constexpr std::string_view kBackgroundStopped =
    "It ended its turn while {} ran and none ended in {}, so Varnel stopped the agent, and with it those jobs. "
    "Send a message to go on.";
constexpr std::string_view kBackgroundEnded =
    "The agent's program ended while {} ran in the background; they ended with it. Send a message to go on.";
constexpr std::string_view kEndedCompacting = "it ended while compacting";
constexpr Duration kDefaultBackgroundKeep = hours(2);
std::string jobs(int n) { return n == 1 ? "1 background job" : fmt::format("{} background jobs", n); }
// A duration as Go prints it: 2h0m0s, 1m30s, 45s.
std::string goDuration(Duration d) {
  // The cast drops fractions of a second, and zero parts are kept: 5400 s gives 1h30m0s.
  auto s = std::chrono::duration_cast<seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace

// The limit covers the kept output only; the note comes on top of it, so a cut result can be
// longer than the limit.
std::string cutOutput(std::string output, size_t limit) {
  if (output.size() <= limit) return output;
  size_t keep = CutUtf8(output, limit).size();
  // Counted before resize changes the size: 300000 bytes at a limit of 262144 report 37856.
  size_t cut = output.size() - limit;
  output.resize(keep);
  return output + fmt::format("\n… ({} more bytes not shown)", cut);
}

// The last line that still has text wins over the first, so "Error\nquota exceeded." gives "quota
// exceeded". Trailing dots go because failAtEnd puts its own full stop after the reason.
std::string exitReason(std::string_view text) {
  std::string t = trim(text);
  std::vector<std::string> lines;
  // Text without a newline, even empty text, still yields one entry, so lines is never empty.
  for (size_t start = 0;;) {
    size_t end = t.find('\n', start);
    lines.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Blanks go before dots: "done. " becomes "done", and a line of dots alone becomes empty and is
  // passed over.
  auto stripped = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t b = s.find_first_not_of(" \t");
    s = b == std::string::npos ? "" : s.substr(b);
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  // Stops before the first line, which is left to the fallback below.
  for (size_t i = lines.size(); i > 1; --i) {
    std::string s = stripped(lines[i - 1]);
    if (!s.empty()) return s;
  }
  std::string first = firstLine(t);
  while (!first.empty() && first.back() == '.') first.pop_back();
  return first;
}

// Returns false only after parking; from then on the continuation may already be running
// elsewhere, so the caller must leave the thread alone. It returns true once, when the queue has
// ended. Batch and background_due are locals and would be lost by parking, which is why parking
// happens only while neither deadline is set.
bool Turns::pump(Host& host, const ThreadPtr& t, const std::function<void()>& resume) {
  const std::string& id = t->id;
  std::shared_ptr<agent::EventQueue> events = t->sess->Events();
  Duration keep = o_.BackgroundKeep > Duration::zero() ? o_.BackgroundKeep : kDefaultBackgroundKeep;
  struct Batch {
    std::string kind;
    WallTime at;
    std::string text;
    // Also marks the batch as open: without a value there is nothing to merge into.
    std::optional<MonoTime> due;
  } batch;
  std::optional<MonoTime> background_due;
  // A reference into the thread, so the count outlives a parked pump.
  int& background = t->background_jobs;

  // The merged event carries the time of its first delta. The batch is reset even when nothing was
  // sent.
  auto flush = [&] {
    if (batch.due && !batch.text.empty()) {
      agent::Event e;
      e.kind = batch.kind;
      e.at = batch.at;
      e.text = std::move(batch.text);
      Emit(host, "event", id, e);
    }
    batch = Batch{};
  };
  auto idle = [&] {
    host.setState(id, State{.state = "idle", .ran_on = ranOnOf(o_.State.get(), id, t->dir)});
  };
  auto toldAgain = [&] {
    host.setState(id, State{.state = "working"});
    idle();
  };
  // The flag is set before fail reports, so whoever reacts to the failure already finds it.
  auto failAtEnd = [&](const std::string& why) {
    {
      MutexLock lock(t->mu);
      t->failed_at_end = true;
    }
    fail(host, id, "The agent stopped: " + exitReason(why) + ". Send a message to start it again.");
  };

  for (;;) {
    // One wait serves both deadlines, so it ends at the earlier one.
    std::optional<MonoTime> due = batch.due;
    if (background_due && (!due || *background_due < *due)) due = background_due;
    Result<agent::Event> got;
    if (!events) break;
    if (due) {
      ScopedContext wait(WithDeadline(Context::Background(), *due, *o_.Now));
      got = events->Pop(wait);
      // Only a wait that ran out is handled here; a closed queue or another error falls through to
      // the break below.
      if (!got && !Is(got.error(), kErrClosed) && wait.ctx().Done()) {
        MonoTime now = o_.Now->Now();
        // Both deadlines can have passed by now; the text goes first, ahead of the note about the
        // jobs.
        if (batch.due && now >= *batch.due) flush();
        if (background_due && now >= *background_due) {
          // Cleared before the checks, as a deadline left in the past would end the next wait at
          // once and make the loop spin.
          background_due.reset();
          if (!t->isBusy() && !t->isClosing()) {
            progress(host, id,
                     fmt::format(fmt::runtime(kBackgroundStopped), jobs(background), goDuration(keep)));
            toldAgain();
            t->stop();
          }
        }
        continue;
      }
    } else {
      // Nothing to send later and nothing come: an idle agent's pump holds
      // no thread while it waits.
      if (!events->Ready() && park(host, t, resume)) return false;
      got = events->Pop(Context::Background());
    }
    if (!got) break;
    agent::Event e = std::move(*got);

    // An empty thinking event is not merged; it closes the batch and goes out by itself. So does a
    // delta with a parent.
    bool delta = e.kind == agent::kKindTextDelta || (e.kind == agent::kKindThinking && !e.text.empty());
    if (delta && e.parent.empty()) {
      if (batch.due && batch.kind != e.kind) flush();
      if (!batch.due) {
        batch.kind = e.kind;
        batch.at = e.at;
        // The window runs from the first delta; later ones do not move it.
        batch.due = o_.Now->Now() + o_.Coalesce;
      }
      batch.text += e.text;
      continue;
    }
    // The batch goes before the event that interrupts it, so the host gets both in the agent's
    // order.
    flush();
    if (e.output.size() > kOutputLimit) e.output = cutOutput(std::move(e.output), kOutputLimit);
    bool activity = e.parent.empty() && (e.kind == agent::kKindText || e.kind == agent::kKindThinking ||
                                         e.kind == agent::kKindReasoning || e.kind == agent::kKindToolCall ||
                                         e.kind == agent::kKindTextDelta);
    if (activity && !t->isBusy() && t->session.company && !t->isClosing() && host.notLent()) {
      host.log().Info(
          "runner: a company agent woke itself on a device that no longer works for the company; stopped",
          {{"thread", id}});
      background_due.reset();
      t->stop();
      // Skips the Emit below, so the event that showed the agent awake is not forwarded.
      continue;
    }
    // Output while not busy means the agent began a turn unasked. The keep deadline is dropped and
    // set afresh when that turn ends, if jobs still run.
    if (activity && !t->isBusy() && !t->isClosing()) {
      background_due.reset();
      t->setBusy(true);
      host.setState(id, State{.state = "working"});
    }
    if (e.kind == agent::kKindBackground) {
      // The count is replaced, not added to: one running and one done task give 1. A task without
      // a status counts as running.
      background =
          static_cast<int>(std::count_if(e.tasks.begin(), e.tasks.end(), [](const agent::Task& task) {
            return task.status.empty() || task.status == "running";
          }));
    }
    // A queued message the agent read in during its turn is no news.
    if (e.kind == agent::kKindSteered && t->unhold(e.request_id)) continue;
    if (e.kind == agent::kKindTurnDone && t->session.company && !t->isClosing() && host.notLent()) {
      // The device no longer works for the company: the turn ends here, and
      // whatever waits behind it will not run.
      std::vector<std::string> dropped = t->takeHeld();
      // A message waiting behind a compaction is dropped along with the held ones and reported in
      // the same list.
      std::optional<AfterCompact> held = takeAfterCompact(id);
      if (held && !held->turn.empty()) dropped.push_back(held->turn);
      e.more = false;
      if (!dropped.empty() || background > 0) t->stop();
      Emit(host, "event", id, e);
      if (!dropped.empty()) Emit(host, "turns_dropped", id, TurnsDropped{dropped});
      {
        MutexLock lock(t->mu);
        t->open.clear();
      }
      idle();
      t->setBusy(false);
      continue;
    }
    // A compaction turn's end lets the held message go as the next turn;
    // the thread stays working.
    std::optional<AfterCompact> after;
    if (e.kind == agent::kKindTurnDone && !e.more && !t->isClosing()) {
      after = takeAfterCompact(id);
      // Set before Emit, so the forwarded event already says that another turn follows.
      if (after) e.more = true;
    }
    // An agent that ends, or is ended, while compacting takes the held
    // message with it: a later agent of the thread must not send it.
    if (e.kind == agent::kKindExited && takeAfterCompact(id) && !t->isClosing() && e.ok) {
      e.ok = false;
      e.text = std::string(kEndedCompacting);
    }
    Emit(host, "event", id, e);
    if (after) {
      sendAfterCompact(host, t, *after);
      // Skips the turn-end handling below, which would report idle and clear the busy flag.
      continue;
    }
    if (e.kind == agent::kKindMode) {
      if (agent::Valid(e.mode)) {
        MutexLock lock(t->mu);
        t->mode = e.mode;
      }
    } else if (e.kind == agent::kKindPermission) {
      {
        MutexLock lock(t->mu);
        t->open.insert(e.request_id);
      }
      host.setState(id, State{.state = "waiting"});
    } else if (e.kind == agent::kKindTurnDone) {
      {
        MutexLock lock(t->mu);
        t->open.clear();
        // With more to come, the held messages are still waiting in the agent and must stay
        // listed.
        if (!e.more) t->held.clear();
      }
      if (e.more) {
        host.setState(id, State{.state = "working"});
      } else {
        idle();
        t->setBusy(false);
        if (background > 0 && !t->isClosing()) background_due = o_.Now->Now() + keep;
      }
    } else if (e.kind == agent::kKindExited) {
      bool closing = t->isClosing();
      if (background > 0 && !closing) {
        progress(host, id, fmt::format(fmt::runtime(kBackgroundEnded), jobs(background)));
        toldAgain();
      }
      {
        MutexLock lock(mu_);
        auto it = threads_.find(id);
        // Another agent may have taken this id meanwhile; only this thread's own entry may go.
        if (it != threads_.end() && it->second == t) threads_.erase(it);
      }
      // A deliberate stop is neither idle nor failed here. The loop goes on until the queue itself
      // ends.
      if (closing) continue;
      // Only a resumed thread qualifies. The launch below passes false for resume and puts the
      // notice, a blank line and the sent text into one first message.
      if (!e.ok && t->resumed && e.text.find("No conversation found") != std::string::npos) {
        progress(host, id, std::string(kLostConversation));
        std::string first = std::string(kLostConversationFirst) + "\n\n" + t->sent_text;
        // Runs on another worker, so this pump can finish its queue and close done meanwhile. The
        // entry in threads_ is already gone, leaving the id free.
        Status again = pumps_.spawn(
            [this, self = shared_from_this(), &host, t, first] {
              launch(host, Context::Background(), t->id, t->dir, false, first, t->session);
            },
            host.waker());
        if (!again) failAtEnd(e.text);
      } else if (e.ok) {
        idle();
      } else {
        failAtEnd(e.text);
      }
    }
  }
  // Text still in the batch goes out before done closes, so whoever waits on done does not
  // overtake it.
  flush();
  t->done.Close();
  return true;
}

void Turns::runPump(Host& host, const ThreadPtr& t, int pid,
                    const std::shared_ptr<std::function<void()>>& finish) {
  // The continuation calls runPump with the same arguments, so the steps after pump run once,
  // however often the thread parks.
  auto resume = [this, self = shared_from_this(), &host, t, pid, finish] { runPump(host, t, pid, finish); };
  if (!pump(host, t, resume)) return;
  if (pid > 0 && o_.State) o_.State->clearAgent(t->id, pid);
  (*finish)();
  MutexLock lock(mu_);
  // Counted down last, so a pump no longer counted has also run finish.
  --running_pumps_;
}

bool Turns::park(Host& host, const ThreadPtr& t, std::function<void()> resume) {
  // The waiter is started under the lock, so no pump parks on the word of
  // a waiter that then could not be had; it takes the lock itself first.
  MutexLock lock(park_mu_);
  if (!park_waiter_) {
    Status waiting =
        pumps_.spawn([this, self = shared_from_this(), &host] { waitParked(host); }, host.waker());
    if (!waiting) return false;
    park_waiter_ = true;
  }
  parked_[t] = std::move(resume);
  // Wakes a waiter already blocked on an older list, so that it takes in this queue.
  parked_changed_.Notify();
  return true;
}

// Each round builds its list anew. Slot 0 is parked_changed_, so a result of 2 means the second
// queue and ts[1].
void Turns::waitParked(Host& host) {
  for (;;) {
    std::vector<ThreadPtr> ts;
    std::vector<std::shared_ptr<agent::EventQueue>> queues;
    std::vector<Waitable*> ws = {&parked_changed_};
    {
      MutexLock lock(park_mu_);
      if (parked_.empty()) {
        // Cleared under the lock that park holds while checking it, so a pump parking now starts a
        // new waiter.
        park_waiter_ = false;
        return;
      }
      for (const auto& [t, resume] : parked_) {
        ts.push_back(t);
        // The shared pointers keep the queues alive for the raw pointers in ws while the lock is
        // released.
        queues.push_back(t->sess->Events());
        ws.push_back(queues.back().get());
      }
    }
    Result<size_t> which = WaitAny(Context::Background(), ws);
    // A failed wait or a changed list leads to another round; the signal is taken first.
    if (!which || *which == 0) {
      (void)parked_changed_.TryTake();
      continue;
    }
    std::function<void()> resume;
    {
      MutexLock lock(park_mu_);
      auto it = parked_.find(ts[*which - 1]);
      if (it == parked_.end()) continue;
      resume = std::move(it->second);
      // Erased before the continuation runs, because the pump may park the same thread again and
      // that new entry must stay.
      parked_.erase(it);
    }
    // Without a new worker the pump runs on here until it parks again.
    if (!pumps_.spawn(resume, host.waker())) resume();
  }
}

}  // namespace varnel::runner
