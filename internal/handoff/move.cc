// Moves within one machine: a folder session into a worktree of its own
// (move_worktree), and a session to another login or agent (switch). The
// session's agent is stopped first, so nothing writes the folder or the
// conversation while it moves.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/devicemove/moved.h"
#include "internal/git/run.h"
#include "internal/handoff/handoff.h"

namespace varnel::handoff {

namespace {

// Messages written as full sentences go out as refusals, which end the request. Those that start
// in lower case and have no full stop become the `why` of an answer that still succeeds.
constexpr std::string_view kSayWhere = "Say where to move the session.";
constexpr std::string_view kProjectSession =
    "Only a session that works in a folder can move to a new worktree for now. Fork it to go on in a worktree.";
constexpr std::string_view kHasWorktree = "This session already works in its own worktree.";
constexpr std::string_view kFolderRefused =
    "This session's folder is not one Varnel may use on this machine any more.";
// Filled in at run time with the quoted branch name, hence the fmt::runtime at its use.
constexpr std::string_view kBadBranch = "{} is not a branch name git accepts. Pick another.";
constexpr std::string_view kNoAgent = "this machine cannot run {}";
constexpr std::string_view kNoRelocate = "{} cannot continue a conversation in another folder";
constexpr std::string_view kNotFoundHere = "the conversation was not found on this machine";

constexpr std::string_view kSayWhat = "Say what to switch to.";
constexpr std::string_view kCannotRun = "This machine cannot run {}.";
constexpr std::string_view kOneAgent = "a session moves exactly only within one agent";
constexpr std::string_view kNoMove = "{} cannot continue a session under another login";
constexpr std::string_view kNotInOld = "the conversation was not found in the old account's folder";

// The clock for this limit starts before the agent is stopped, so an agent that takes the full 15
// seconds of kStopWait leaves at most 95 of the 110 for copying files and the setup.
constexpr Duration kMoveLimit = seconds(110);
constexpr Duration kStopWait = seconds(15);

}  // namespace

// Runs once the files are in `dir`. Any failure here, an unknown provider included, only becomes
// the reason in moveRequest's answer and does not undo the move.
Status Handoff::relocate(const devicemove::MoveWorktree& move, const std::string& dir) {
  std::shared_ptr<agent::Runner> adapter = p_.agentFor ? p_.agentFor(move.provider) : nullptr;
  if (!adapter) return Failf(fmt::runtime(kNoAgent), move.provider);
  agent::Relocator* relocator = adapter->abilities().relocator;
  if (!relocator) return Failf(fmt::runtime(kNoRelocate), move.provider);
  std::string config = TRY(devicemove::configDir(*this, move.provider, move.account));
  Status st = relocator->Relocate(config, dir, move.session_id);
  // The adapter's marker error is turned into a text for the user; other errors pass through
  // unchanged.
  if (!st && Is(st.error(), agent::kErrNoConversation)) return Failf("{}", kNotFoundHere);
  return st;
}

// Checks everything that can be refused cheaply before it stops the agent, so a bad request leaves
// a running session alone. After that the order is files, recorded state, conversation, and last
// the setup.
runner::Response Handoff::moveRequest(const Context& ctx, const runner::Ask& a) {
  const std::string& thread = a.frame.thread_id;
  Result<std::optional<devicemove::MoveWorktree>> ask = link::DecodeSub<devicemove::MoveWorktree>(a.req.move);
  if (!ask || !*ask || thread.empty()) return link::Refuse(std::string(kSayWhere));
  const devicemove::MoveWorktree& move = **ask;
  if (p_.state && p_.state->project(thread)) return link::Refuse(std::string(kProjectSession));
  if (p_.state && p_.state->hasWorktree(thread)) return link::Refuse(std::string(kHasWorktree));
  // An empty work_dir is refused without asking the host.
  std::optional<std::string> folder = a.req.work_dir.empty() ? std::nullopt : host_.allowed(a.req.work_dir);
  if (!folder) return link::Refuse(std::string(kFolderRefused));
  // The setup actions after the answer still run under the move's limit.
  auto limit = std::make_shared<ScopedContext>(WithTimeout(ctx, kMoveLimit, host_.clock()));
  const Context& lc = *limit;
  // The session may work in a subfolder of the repository, so both paths are kept: the top for git
  // and the lock, the folder for the files and the state.
  Result<std::string> top = git::repoTop(lc, *folder);
  if (!top) return link::Refuse(top.error().message());
  // Two failures are told apart: an error means git could not be asked, while false means git
  // answered and rejected the name.
  Result<bool> good_name = git::gitAsk(lc, *top, {"check-ref-format", "--branch", move.branch});
  if (!good_name) return link::Refuse(good_name.error().message());
  if (!*good_name) return link::Refuse(fmt::format(fmt::runtime(kBadBranch), Quote(move.branch)));
  // An agent still alive after kStopWait does not end the move; moveFiles is told through this
  // value.
  devicemove::Worker worker = devicemove::Worker::kEnded;
  if (p_.threads && p_.threads->isAlive(thread) && !p_.threads->stopWithin(thread, kStopWait)) {
    worker = devicemove::Worker::kRunning;
  }
  // The lambda keeps the lock to the file move alone: it is released on return, before the
  // conversation and the setup. It also makes a failing TRY leave only the lambda, so the error
  // reaches the refusal below.
  Result<devicemove::MovedFiles> moved = [&]() -> Result<devicemove::MovedFiles> {
    git::Release release =
        TRY(p_.lockBusy ? p_.lockBusy(lc, *top) : Result<git::Release>(git::Release([] {})));
    ScopeGuard unlock(release);
    auto progress = [this, thread](const std::string& text) {
      if (p_.progress) p_.progress(thread, text);
    };
    return devicemove::moveFiles(lc, progress, thread, *folder, *top, move, worker);
  }();
  if (!moved) return link::Refuse(moved.error().message());
  // Recorded only after the files have moved, so a failed move leaves the session's recorded
  // folder as it was.
  if (p_.state) p_.state->movedInto(thread, moved->dir, *folder);
  if (p_.terms) p_.terms->closeThread(thread);
  devicemove::MovedWorktree answer{
      .work_dir = moved->dir, .branch = moved->branch, .files = moved->files, .saved = moved->saved};
  // The session already lives in the worktree by now, so a conversation that cannot follow is
  // reported with `why` and a warning, not as a refusal.
  if (Status st = relocate(move, moved->dir); st) {
    answer.exact = true;
  } else {
    answer.why = st.error().message();
    host_.log().Warn("runner: the conversation could not follow the session to its worktree",
                     {{"thread", thread}, {"err", st.error()}});
  }
  host_.log().Info(
      "runner: moved a session to a new worktree",
      {{"thread", thread}, {"dir", moved->dir}, {"branch", moved->branch}, {"files", moved->files}});
  host_.setState(thread, link::State{.state = "idle", .work_dir = moved->dir, .branch = moved->branch});
  // The callback can run after this function has returned, so it holds `limit` by shared pointer
  // and its own copies of the thread and folder.
  runner::ThenAfterAnswer(a, [this, limit, thread, dir = moved->dir] {
    if (p_.setup) p_.setup->onCreate(*limit, thread, dir);
  });
  return runner::Answer(answer);
}

// Both config folders are looked up before anything is moved, so an unknown login on either side
// fails first. An absent adapter and one without a mover give the same message.
Status Handoff::moveConversation(const Switch& s) {
  if (s.from_provider != s.to_provider) return Failf("{}", kOneAgent);
  std::shared_ptr<agent::Runner> adapter = p_.agentFor ? p_.agentFor(s.to_provider) : nullptr;
  agent::Mover* mover = adapter ? adapter->abilities().mover : nullptr;
  if (!mover) return Failf(fmt::runtime(kNoMove), s.to_provider);
  std::string from = TRY(devicemove::configDir(*this, s.from_provider, s.from_account));
  std::string to = TRY(devicemove::configDir(*this, s.to_provider, s.to_account));
  Status st = mover->Move(from, to, s.session_id);
  if (!st && Is(st.error(), agent::kErrNoConversation)) return Failf("{}", kNotInOld);
  return st;
}

runner::Response Handoff::switchRequest(const Context& ctx, const runner::Ask& a) {
  (void)ctx;
  const std::string& thread = a.frame.thread_id;
  Result<std::optional<Switch>> ask = link::DecodeSub<Switch>(a.req.switch_);
  if (!ask || !*ask || thread.empty()) return link::Refuse(std::string(kSayWhat));
  const Switch& s = **ask;
  // This check and the login check below come before the stop, so a refused switch does not
  // interrupt the agent.
  if (!p_.agentFor || !p_.agentFor(s.to_provider)) {
    return link::Refuse(fmt::format(fmt::runtime(kCannotRun), s.to_provider));
  }
  if (p_.programs) {
    runner::Program prog = p_.programs->program(s.to_provider, s.to_account);
    if (!prog.error.empty()) return link::Refuse(prog.error);
  }
  // Here kStopWait is the length of one round, not a limit: an agent that needs 40 seconds to end
  // is caught in the third round.
  if (p_.threads && p_.threads->isAlive(thread)) {
    // The wait has no limit: the conversation must not change while it is
    // copied.
    while (!p_.threads->stopWithin(thread, kStopWait)) {
    }
  }
  // Without `exact` no conversation is copied and the answer goes back with its defaults. A failed
  // copy is also an answer, with the reason in `why`.
  Switched answer;
  if (s.exact) {
    if (Status st = moveConversation(s); st) {
      answer.exact = true;
      host_.log().Info("runner: moved the session to another account",
                       {{"thread", thread}, {"from", s.from_account}, {"to", s.to_account}});
    } else {
      answer.why = st.error().message();
      host_.log().Warn("runner: the session could not move to the other account",
                       {{"thread", thread}, {"err", st.error()}});
    }
  }
  return runner::Answer(answer);
}

}  // namespace varnel::handoff
