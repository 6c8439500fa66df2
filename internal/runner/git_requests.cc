/*
 * Answers the git requests on a session's folder, and looks after a clone's remotes and the names
 * of branches made for a session. The handlers built in GitHandlers unpack a request and pass it
 * to one of the answer functions, which return either the git result or the error's message as a
 * Response. Checkout and pull hold the folder's busy lock only around the git work and release it
 * before they answer. The Runner methods at the end answer no request: they return a map or report
 * through progress, emit and the log.
 */
#include "internal/runner/git_requests.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/helperruns/helpers.h"
#include "internal/runner/git_worktrees.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

// Bounds the branch list alone; the time a checkout took before it does not count.
constexpr Duration kListLimit = seconds(20);
constexpr std::string_view kAgentWorking =
    "The agent is working. Stop it or wait until it is idle, then switch branches.";
constexpr std::string_view kMessagesOff = "Writing commit messages is off on {}.";
constexpr std::string_view kWriterFailed =
    "Claude could not write the message on {}. Check that Claude Code is signed in there, or write it yourself.";
constexpr std::string_view kLivesInVarnel =
    "{} lives in Varnel now: its origin is Varnel's address, and the old one is kept as the remote \"github\".";

Response refusal(const Error& err) { return Response{.error = err.message()}; }

// An error becomes the response's error text, so git's own messages reach the person unchanged.
template <typename T>
Response answer(const Result<T>& got) {
  if (!got) return refusal(got.error());
  return Answer(*got);
}

}  // namespace

Response branchAnswer(Runner& r, const Context& ctx, const std::string& thread_id, const std::string& folder,
                      bool ask_checkout, const std::optional<git::CheckoutAsk>& ask) {
  if (ask_checkout) {
    // Asked before the lock, so a session at work is refused at once. Without a Sessions table
    // this check is skipped.
    if (r.options().Sessions && r.options().Sessions->isBusy(thread_id)) {
      return Response{.error = std::string(kAgentWorking)};
    }
    Result<git::Release> held = r.lockBusy(ctx, folder);
    if (!held) return refusal(held.error());
    // Asked while the lock is held, and each way out from here calls the release itself before
    // returning; a new early return has to do the same.
    if (std::string other = r.usedBy(thread_id, folder); !other.empty()) {
      (*held)();
      return refusal(inUse(folder, other));
    }
    Result<std::string> note = git::checkout(ctx, folder, ask);
    (*held)();
    if (!note) return refusal(note.error());
    // The note goes out as progress, ahead of the branch list that answers the request.
    if (!note->empty()) r.progress(thread_id, *note);
  }
  // A slow switch still gets its list.
  ScopedContext own(WithTimeout(WithoutCancel(ctx), kListLimit, r.clock()));
  return answer(git::branches(own, folder));
}

Response pullAnswer(Runner& r, const Context& ctx, const std::string& folder) {
  Result<git::Release> held = r.lockBusy(ctx, folder);
  if (!held) return refusal(held.error());
  // The result is kept in a variable so that the lock is released on success and failure alike
  // before the answer is built.
  Result<git::Pulled> pulled = git::pull(ctx, folder);
  (*held)();
  return answer(pulled);
}

Response commitMessageAnswer(Runner& r, const Context& ctx, const std::string& thread_id,
                             const std::string& folder, const std::string& account) {
  const Options& o = r.options();
  if (!o.CommitWriter) return Response{.error = fmt::format(fmt::runtime(kMessagesOff), o.Name)};
  Result<std::string> changes = git::changesForMessage(ctx, folder);
  if (!changes) return refusal(changes.error());
  // A request without a thread runs the writer on the plain request context.
  const Context writer = thread_id.empty() ? ctx : WithHelperThread(ctx, thread_id);
  Result<std::string> message = o.CommitWriter(writer, account, *changes);
  if (!message) {
    // The cause goes to the log only; the person gets a fixed sentence naming this runner.
    r.log().Info("runner: writing a commit message failed",
                 {{"thread", thread_id}, {"err", message.error()}});
    return Response{.error = fmt::format(fmt::runtime(kWriterFailed), o.Name)};
  }
  return Answer(git::CommitMessage{.message = std::move(*message)});
}

// The handlers keep a reference to the runner, so it has to outlive the returned map.
Handlers GitHandlers(Runner& r) {
  Handlers h;
  h["branches"] = [&r](const Context& ctx, const Ask& a) {
    return branchAnswer(r, ctx, a.frame.thread_id, a.folder, false, std::nullopt);
  };
  h["checkout"] = [&r](const Context& ctx, const Ask& a) {
    // A sub-record that does not decode is passed on as nullopt instead of being answered here.
    Result<std::optional<git::CheckoutAsk>> ask = link::DecodeSub<git::CheckoutAsk>(a.req.checkout);
    return branchAnswer(r, ctx, a.frame.thread_id, a.folder, true, ask ? *ask : std::nullopt);
  };
  h["pull"] = [&r](const Context& ctx, const Ask& a) { return pullAnswer(r, ctx, a.folder); };
  h["commit_message"] = [&r](const Context& ctx, const Ask& a) {
    return commitMessageAnswer(r, ctx, a.frame.thread_id, a.folder, a.req.account);
  };
  return h;
}

GitOps GitOperations() {
  return GitOps{.commit = git::commit, .push = git::push, .merge = git::merge, .remote = git::remoteOf};
}

// The folder of a live session wins over the stored one. When neither is known, ranOnOf gets an
// empty folder, and its store pointer may be null.
std::map<std::string, std::string> Runner::ranOn(const std::string& thread_id) {
  std::string dir;
  if (o_.Sessions) {
    const std::map<std::string, std::string> dirs = o_.Sessions->workDirs();
    if (auto it = dirs.find(thread_id); it != dirs.end()) dir = it->second;
  }
  if (dir.empty() && o_.StateStore) dir = o_.StateStore->dir(thread_id).value_or("");
  return ranOnOf(o_.StateStore.get(), thread_id, dir);
}

void Runner::toVarnelOrigin(const Context& ctx, const std::string& thread_id, const std::string& clone,
                            const std::string& repo_name, const std::string& clone_url) {
  const std::string prefix = git::hubGitPrefix();
  // The empty prefix needs its own test, since every address starts with the empty string.
  if (prefix.empty() || !clone_url.starts_with(prefix)) return;
  // The address becomes origin, which later fetches and pushes reach.
  if (Status ok = git::checkRemoteAddress(clone_url); !ok) {
    log().Warn("runner: point origin at Varnel", {{"folder", clone}, {"err", ok.error()}});
    return;
  }
  git::Output origin = git::gitRun(ctx, clone, {"remote", "get-url", "origin"});
  // Git ends its output with a newline, hence the trim. Returning when the address already matches
  // makes a repeated call change nothing and tell the person nothing.
  if (!origin.ok() || git::trimSpace(origin.out) == clone_url) return;
  // A failing get-url is read as "no remote named github". Then origin is renamed to it first,
  // which frees the name origin for the new address. If github exists the rename would fail, so
  // origin's address is replaced in place.
  if (!git::gitRun(ctx, clone, {"remote", "get-url", "github"}).ok()) {
    if (git::Output o = git::gitRun(ctx, clone, {"remote", "rename", "origin", "github"}); !o.ok()) {
      log().Warn("runner: keep the old origin", {{"folder", clone}, {"err", o.err->error()}});
      return;
    }
    if (git::Output o = git::gitRun(ctx, clone, {"remote", "add", "origin", clone_url}); !o.ok()) {
      log().Warn("runner: add Varnel's origin", {{"folder", clone}, {"err", o.err->error()}});
      return;
    }
  } else if (git::Output o = git::gitRun(ctx, clone, {"remote", "set-url", "origin", clone_url}); !o.ok()) {
    log().Warn("runner: point origin at Varnel", {{"folder", clone}, {"err", o.err->error()}});
    return;
  }
  progress(thread_id, fmt::format(fmt::runtime(kLivesInVarnel), repo_name));
}

// Blocks until the naming is done or the context ends, so the caller must be able to wait that
// long.
void Runner::renameWhenNamed(const Context& ctx, const std::string& thread_id,
                             const std::shared_ptr<SessionNaming>& naming,
                             const std::vector<MadeBranch>& made) {
  if (!naming) return;
  if (!naming->done.Wait(ctx)) return;  // ended first: nothing is renamed or told
  std::map<std::string, std::string> ran_on =
      renameMade(ctx, *git_, clock(), log(), thread_id, naming->branch, made);
  // A title without renames, or renames without a title, is still worth an event; only when both
  // are empty is nothing sent.
  if (naming->title.empty() && ran_on.empty()) return;
  emit("state", thread_id, State{.title = naming->title, .ran_on = std::move(ran_on)});
}

}  // namespace varnel::runner
