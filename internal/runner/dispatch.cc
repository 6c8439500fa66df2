// The frame dispatch: every frame the hub sends reaches Runner::handle on
// the connection's reader, one after the other.
#include "internal/runner/dispatch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/link/frame.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kOtherPerson = "This machine works only for the person it was paired as.";
constexpr std::string_view kCrashed =
    "Varnel on {} hit a problem answering this. Nothing else stopped; try again.";

struct TurnField {
  std::string turn;
};
VARNEL_RECORD(TurnField, FIELD(turn));

struct KindField {
  std::string kind;
};
VARNEL_RECORD(KindField, FIELD(kind));

constexpr std::string_view kNoWorker =
    "Varnel on {} could not take this now: it is running as many tasks as it can. Wait a moment, "
    "then send it again.";

// What the dispatch does with each frame type the hub sends; the types are
// the link's table, in its order.
enum class Route { kWelcome, kTurn, kCommand, kStop, kRequest, kOther };
struct RouteRow {
  std::string_view type;
  Route route;
};
constexpr RouteRow kRoutes[] = {
    {"welcome", Route::kWelcome},
    {"start", Route::kTurn},
    {"send", Route::kTurn},
    {"chief_turn_start", Route::kTurn},
    {"mode", Route::kCommand},
    {"model", Route::kCommand},
    {"reply", Route::kCommand},
    {"restart", Route::kCommand},
    {"interrupt", Route::kStop},
    {"stop", Route::kStop},
    {"request", Route::kRequest},
    {"terminal", Route::kOther},
    {"vitals_pace", Route::kOther},
    {"notify", Route::kOther},
    {"company_device", Route::kOther},
    {"open_to_others", Route::kOther},
    {"deploy", Route::kOther},
};

constexpr bool routesMatchTheLink() {
  if (std::size(kRoutes) != std::size(link::kHubFrameTypes)) return false;
  for (size_t i = 0; i < std::size(kRoutes); ++i) {
    if (kRoutes[i].type != link::kHubFrameTypes[i]) return false;
  }
  return true;
}
static_assert(routesMatchTheLink(), "every hub frame type has one route, in the link's order");

std::optional<Route> routeOf(std::string_view type) {
  for (const RouteRow& r : kRoutes) {
    if (r.type == type) return r.route;
  }
  return std::nullopt;
}

}  // namespace

bool isThreadCommand(const std::string& t) {
  std::optional<Route> r = routeOf(t);
  return r == Route::kTurn || r == Route::kCommand || r == Route::kStop;
}

bool carriesTurn(const std::string& t) { return routeOf(t) == Route::kTurn; }

std::string turnOf(const Frame& frame) {
  std::optional<TurnField> t = readData<TurnField>(frame);
  return t ? t->turn : "";
}

bool isSteer(const Frame& frame) {
  std::optional<KindField> k = readData<KindField>(frame);
  return k && k->kind == "steer";
}

bool stopApplies(const Frame& frame, const std::string& last_turn) {
  std::string turn = turnOf(frame);
  return turn.empty() || turn == last_turn;
}

void Runner::handle(const Context& ctx, const Frame& f) {
  if (f.user_id != o_.UserID) {
    log().Warn("runner: refused a command for another person", {{"type", f.type}, {"thread", f.thread_id}});
    if (f.type == "request") respond(f.id, f.thread_id, Response{.error = std::string(kOtherPerson)});
    return;
  }
  if (isThreadCommand(f.type)) {
    if (f.thread_id.empty()) return;
    if (carriesTurn(f.type) && !ackTurn(f)) {
      stateAgain(f.thread_id);
      return;
    }
    if (f.type == "stop") {
      MutexLock lock(mu_);
      auto it = last_turn_.find(f.thread_id);
      if (!stopApplies(f, it == last_turn_.end() ? "" : it->second)) return;
    }
    if (routeOf(f.type) == Route::kStop) {
      stopStarting(f.thread_id);
      if (f.type == "stop") {
        MutexLock lock(mu_);
        last_turn_.erase(f.thread_id);
      }
    }
    if (!enqueue(ctx, f)) refuseCommand(f);
    return;
  }
  if (f.type == "request") {
    if (isSteer(f)) {
      queueSteer(ctx, f);
      return;
    }
    Status started = workers_.spawn([this, ctx, f] { safeRequest(ctx, f); }, waker());
    if (!started) {
      log().Warn("runner: a request could not start", {{"thread", f.thread_id}, {"err", started.error()}});
      respond(f.id, f.thread_id, Response{.error = fmt::format(fmt::runtime(kNoWorker), o_.Name)});
    }
  } else if (f.type == "terminal") {
    std::optional<TerminalInput> in = readData<TerminalInput>(f);
    if (in && !f.thread_id.empty() && o_.Terms) o_.Terms->input(f.thread_id, *in);
  } else if (f.type == "vitals_pace") {
    vitals_.take(f.data.text, clock().Now());
    if (o_.VitalsPace) o_.VitalsPace(f);
  } else if (f.type == "notify") {
    std::optional<Notify> n = readData<Notify>(f);
    if (n && o_.OnNotify) o_.OnNotify(*n);
  } else if (f.type == "company_device") {
    if (std::optional<CompanyDevice> c = readData<CompanyDevice>(f)) not_lent_.store(!c->lent);
  } else if (f.type == "open_to_others") {
    std::optional<OpenToOthers> o = readData<OpenToOthers>(f);
    if (o && o_.OnOpenToOthers) o_.OnOpenToOthers(o->open);
  } else if (f.type == "deploy") {
    deploy(ctx, f);
  }
}

void Runner::deploy(const Context& ctx, const Frame& f) {
  std::optional<link::DeployJob> job = readData<link::DeployJob>(f);
  if (!job) return;
  if (RunsDeployments(o_.Deploy, o_.Tags)) {
    // The job outlives the connection that brought it.
    o_.Deploy->Start(WithoutCancel(ctx), *job);
    return;
  }
  log().Warn("runner: refused a deployment: this device is not tagged deploy (varnel tags add deploy)",
             {{"deployment", job->id}});
}

bool Runner::ackTurn(const Frame& f) {
  std::string turn = turnOf(f);
  if (turn.empty()) return true;
  bool repeated;
  {
    MutexLock lock(mu_);
    std::string& last = last_turn_[f.thread_id];
    repeated = last == turn;
    last = turn;
  }
  emit("turn_received", f.thread_id, TurnReceived{turn});
  return !repeated;
}

// Thread queues are served by a bounded set of workers: a queue that gets
// its first command joins ready_, and a worker takes it, runs its commands
// in order until it is empty and takes the next. A thread is served by one
// worker at a time, so its commands keep their order, while a flood of
// thread ids costs queued frames, never threads.
bool Runner::enqueue(const Context& ctx, const Frame& f) {
  std::shared_ptr<ThreadQueue> q;
  {
    MutexLock lock(mu_);
    auto it = queues_.find(f.thread_id);
    if (it == queues_.end()) {
      Status room = CondWait(ctx, lock, room_cv_,
                             [&]() VARNEL_REQUIRES(mu_) { return queues_.size() < kQueuedThreads; });
      if (!room) return true;  // the connection ended; the frame is lost with it
      it = queues_.find(f.thread_id);
      if (it == queues_.end()) {
        it = queues_.emplace(f.thread_id, std::make_shared<ThreadQueue>(f.thread_id, kQueueSize)).first;
      }
    }
    q = it->second;
    ++q->pushing;
  }
  (void)q->frames.Push(ctx, f);  // fails only when the connection ends; the frame is then lost with it
  bool start = false;
  {
    MutexLock lock(mu_);
    --q->pushing;
    if (q->scheduled) return true;
    if (q->frames.Size() == 0) {
      forgetQueue(q);
      return true;
    }
    q->scheduled = true;
    ready_.push_back(q);
    ready_cv_.notify_one();
    if (static_cast<size_t>(queue_idle_) < ready_.size() && queue_live_ < kQueueWorkers) {
      ++queue_live_;
      start = true;
    }
  }
  if (!start) return true;
  Status started = queue_workers_.spawn([this] { serveQueues(); }, waker());
  if (started) return true;
  log().Warn("runner: a thread's commands could not start",
             {{"thread", f.thread_id}, {"err", started.error()}});
  MutexLock lock(mu_);
  --queue_live_;
  // A worker still running takes the queue in its turn; with none, this
  // frame is refused rather than left waiting for the next thread id.
  if (queue_live_ > 0 || !q->scheduled) return true;
  auto it = std::find(ready_.begin(), ready_.end(), q);
  if (it == ready_.end()) return true;
  ready_.erase(it);
  q->scheduled = false;
  while (q->frames.TryPop()) {
  }
  forgetQueue(q);
  return false;
}

void Runner::forgetQueue(const std::shared_ptr<ThreadQueue>& q) {
  if (q->pushing > 0 || q->scheduled) return;
  auto it = queues_.find(q->id);
  if (it != queues_.end() && it->second == q) {
    queues_.erase(it);
    room_cv_.notify_one();
  }
}

void Runner::refuseCommand(const Frame& f) {
  if (carriesTurn(f.type)) {
    setState(f.thread_id, State{.state = "failed", .text = fmt::format(fmt::runtime(kNoWorker), o_.Name)});
  }
}

void Runner::serveQueues() {
  for (;;) {
    std::shared_ptr<ThreadQueue> q;
    {
      MutexLock lock(mu_);
      ++queue_idle_;
      // Ends with the deadline or the runner object; either way ready_ says.
      (void)CondWaitUntil(life_, lock, ready_cv_, clock().Now() + kQueueIdle, clock(),
                          [&]() VARNEL_REQUIRES(mu_) { return !ready_.empty(); });
      --queue_idle_;
      if (ready_.empty() || life_.ctx().Done()) {
        --queue_live_;
        return;
      }
      q = std::move(ready_.front());
      ready_.pop_front();
    }
    serveThread(q);
  }
}

void Runner::serveThread(const std::shared_ptr<ThreadQueue>& q) {
  for (;;) {
    std::optional<Frame> f = q->frames.TryPop();
    if (!f) {
      MutexLock lock(mu_);
      if (q->frames.Size() > 0) continue;  // pushed since
      q->scheduled = false;
      forgetQueue(q);
      return;
    }
    if (!beginCommand(q->id)) continue;  // stopped: dropped
    command(life_, *f);
    commandBusy(q->id, -1);
  }
}

void Runner::command(const Context& ctx, const Frame& f) { o_.Commands(*this, ctx, f); }

void Runner::queueSteer(const Context& ctx, const Frame& f) {
  if (!f.thread_id.empty() && isReadOnly(f.thread_id)) {
    respond(f.id, f.thread_id, Response{.error = std::string(kOnlyReads)});
    return;
  }
  if (!f.thread_id.empty() && o_.Sessions && o_.Sessions->isAlive(f.thread_id)) {
    if (!enqueue(ctx, f)) {
      respond(f.id, f.thread_id, Response{.error = fmt::format(fmt::runtime(kNoWorker), o_.Name)});
    }
    return;
  }
  respond(f.id, f.thread_id, Response{.error = std::string(kNoTurnToSteer)});
}

void Runner::safeRequest(const Context& ctx, const Frame& f) {
  if (o_.Requests) {
    // A dispatch of the caller's own answers through respond itself.
    try {
      o_.Requests(*this, ctx, f);
    } catch (const std::exception& e) {
      respond(f.id, f.thread_id, crashed(f, e.what()));
    } catch (...) {
      respond(f.id, f.thread_id, crashed(f, "an exception that is not a std::exception"));
    }
    return;
  }
  // The first answer goes out; one that comes after it (a handler that
  // returns after its deadline was answered) is dropped.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  auto answer = [this, id = f.id, thread = f.thread_id, sent](const Response& r) {
    if (sent->exchange(true)) {
      log().Info("runner: a request answered after its deadline; that answer was dropped",
                 {{"thread", thread}});
      return;
    }
    respond(id, thread, r);
  };
  Response r;
  AfterAnswer after;
  try {
    r = request(ctx, f, answer, &after);
  } catch (const std::exception& e) {
    r = crashed(f, e.what());
  } catch (...) {
    r = crashed(f, "an exception that is not a std::exception");
  }
  answer(r);
  try {
    after.run();
  } catch (const std::exception& e) {
    (void)crashed(f, e.what());
  } catch (...) {
    (void)crashed(f, "an exception that is not a std::exception");
  }
}

Response Runner::crashed(const Frame& f, std::string_view what) {
  // The throw's stack is gone once it is caught, so no stack is logged.
  log().Error("runner: a request crashed", {{"thread", f.thread_id}, {"panic", std::string(what)}});
  return Response{.error = fmt::format(fmt::runtime(kCrashed), o_.Name)};
}

std::vector<std::string> Runner::runningThreads() {
  std::vector<std::string> alive = o_.Sessions ? o_.Sessions->alive() : std::vector<std::string>{};
  MutexLock lock(mu_);
  std::vector<std::string> out = alive;
  for (const auto& [id, n] : busy_) {
    if (n >= 1 && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

bool Runner::beginCommand(const std::string& thread_id) {
  MutexLock lock(mu_);
  if (stopped_) return false;
  ++busy_[thread_id];
  return true;
}

void Runner::commandBusy(const std::string& thread_id, int change) {
  {
    MutexLock lock(mu_);
    int& n = busy_[thread_id];
    n += change;
    if (n < 1) busy_.erase(thread_id);
  }
  if (change < 0) workEnded();
}

bool Runner::idle() {
  MutexLock lock(mu_);
  return busy_.empty();
}

void Runner::setQuiet(const std::string& thread_id) {
  MutexLock lock(quiet_mu_);
  quiet_.insert(thread_id);
}

void Runner::setState(const std::string& thread_id, State state) {
  {
    MutexLock lock(quiet_mu_);
    if (quiet_.count(thread_id) != 0) {
      state.quiet = true;
      if (state.state == "idle" || state.state == "failed") quiet_.erase(thread_id);
    }
  }
  {
    MutexLock lock(state_mu_);
    last_state_[thread_id] = state;
    emit("state", thread_id, state);
  }
  if (o_.OnState) o_.OnState(thread_id, state);
}

void Runner::stateAgain(const std::string& thread_id) {
  MutexLock lock(state_mu_);
  auto it = last_state_.find(thread_id);
  if (it != last_state_.end()) emit("state", thread_id, it->second);
}

void Runner::forgetState(const std::string& thread_id) {
  MutexLock lock(state_mu_);
  last_state_.erase(thread_id);
}

void Runner::respond(const std::string& id, const std::string& thread_id, const Response& response) {
  Result<Frame> f = Encode("response", id, thread_id, "", response);
  if (!f) {
    log().Error("runner: encode", {{"err", f.error()}});
    return;
  }
  send(std::move(*f));
}

void Runner::send(Frame frame) {
  const link::MachineFrameType* row = link::LookupMachineFrameType(frame.type);
  if (row != nullptr && row->path == link::FramePath::kDirect) {
    sendFrameNow(frame);
    return;
  }
  out_.push(std::move(frame));
}

void Runner::setStarting(const std::string& thread_id, std::function<void()> cancel) {
  MutexLock lock(mu_);
  if (cancel) {
    starting_[thread_id] = std::move(cancel);
  } else {
    starting_.erase(thread_id);
  }
}

void Runner::stopStarting(const std::string& thread_id) {
  std::function<void()> cancel;
  {
    MutexLock lock(mu_);
    auto it = starting_.find(thread_id);
    if (it != starting_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

}  // namespace varnel::runner
