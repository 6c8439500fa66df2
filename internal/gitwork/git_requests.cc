/*
 * Turns git requests about a session's folder into one Response each, and keeps a clone's origin
 * and branch names current. GitHandlers maps request kinds to lambdas that decode their sub-record
 * and call git directly or through the GitOps functions in the runner's options. Checkout, pull,
 * commit, push and merge run git under the folder's checkout lock from lockBusy and give it back
 * before the answer leaves; branches, status, diff and commit_message take no lock here. The
 * GitWork methods at the end report to the thread through progress lines and state frames instead
 * of a Response.
 */
#include "internal/gitwork/git_requests.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/scope.h"
#include "internal/git/branches.h"
#include "internal/git/review.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_work.h"
#include "internal/gitwork/git_worktrees.h"
#include "internal/helperruns/helpers.h"
#include "internal/host/requests.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNoMergeAsk = "Say which branch to merge into which.";

constexpr Duration kListLimit = seconds(20);
constexpr std::string_view kAgentWorking =
    "The agent is working. Stop it or wait until it is idle, then switch branches.";
constexpr std::string_view kMessagesOff = "Writing commit messages is off on {}.";
constexpr std::string_view kWriterFailed =
    "Claude could not write the message on {}. Check that Claude Code is signed in there, or write it yourself.";
constexpr std::string_view kLivesInVarnel =
    "{} lives in Varnel now: its origin is Varnel's address, and the old one is kept as the remote \"github\".";

Response refusal(const Error& err) { return Response{.error = err.message()}; }

template <typename T>
Response answer(const Result<T>& got) {
  if (!got) return refusal(got.error());
  return Answer(*got);
}

// The remote facts written into an answer that carries them inline.
template <typename T>
Status withRemote(T& answer, const GitOps& ops, const Context& ctx, const std::string& folder) {
  // Without a remote function the answer goes out lacking these facts and the status is still OK.
  // A failing one makes TRY return its error, and the caller then refuses the whole answer.
  if (ops.remote) git::setRemote(answer, TRY(ops.remote(ctx, folder)));
  return OkStatus();
}

// Keeps two cases apart: an error means the sub-record could not be read, which callers refuse,
// while an empty optional is passed on to git as no review.
Result<std::optional<git::Review>> reviewOf(const Request& req) {
  return link::DecodeSub<git::Review>(req.review);
}

// Runs `op` under the checkout lock of `folder`; the lock's error is the
// answer when it cannot be had.
Response underLock(GitWork& r, const Context& ctx, const std::string& folder,
                   const std::function<Response()>& op) {
  Result<git::Release> release = r.lockBusy(ctx, folder);
  if (!release) return link::Refuse(release.error().message());
  // The guard gives the lock back on every way out of op, so the lambdas can return early on an
  // error.
  ScopeGuard unlock(*release);
  return op();
}

Response notYet(const GitWork& r) {
  return link::Refuse(fmt::format(fmt::runtime(kNotYet), r.options().Name));
}

}  // namespace

// Without ask_checkout this only lists the branches. With it, the switch has to succeed before the
// list is read, so the list shows the new current branch.
Response branchAnswer(GitWork& r, const Context& ctx, const std::string& thread_id, const std::string& folder,
                      bool ask_checkout, const std::optional<git::CheckoutAsk>& ask) {
  if (ask_checkout) {
    // Asked before the lock, so a session with a working agent is refused at once instead of
    // waiting for the checkout.
    if (r.options().Sessions && r.options().Sessions->isBusy(thread_id)) {
      return Response{.error = std::string(kAgentWorking)};
    }
    Result<git::Release> held = r.lockBusy(ctx, folder);
    if (!held) return refusal(held.error());
    // Asked with the lock held. No guard holds the lock in this function, so each way out after
    // lockBusy has to release it by hand.
    if (std::string other = r.usedBy(thread_id, folder); !other.empty()) {
      (*held)();
      return refusal(inUse(folder, other));
    }
    Result<std::string> note = git::checkout(ctx, folder, ask);
    (*held)();
    if (!note) return refusal(note.error());
    // A note comes with a switch that worked, for example when the post-checkout hook failed
    // afterwards. It goes to the thread as progress, and the answer is still the branch list.
    if (!note->empty()) r.progress(thread_id, *note);
  }
  // A slow switch still gets its list.
  ScopedContext own(WithTimeout(WithoutCancel(ctx), kListLimit, r.clock()));
  // WithoutCancel drops the request's own deadline, so a checkout that used it up still leaves the
  // full 20 s for the list.
  return answer(git::branches(own, folder));
}

Response pullAnswer(GitWork& r, const Context& ctx, const std::string& folder) {
  Result<git::Release> held = r.lockBusy(ctx, folder);
  if (!held) return refusal(held.error());
  Result<git::Pulled> pulled = git::pull(ctx, folder);
  (*held)();
  return answer(pulled);
}

// Collects the changes, hands them to the configured writer with the account, and wraps the text
// it returns. A folder without changes is refused before the writer runs.
Response commitMessageAnswer(GitWork& r, const Context& ctx, const std::string& thread_id,
                             const std::string& folder, const std::string& account) {
  const GitParts& o = r.options();
  if (!o.CommitWriter) return Response{.error = fmt::format(fmt::runtime(kMessagesOff), o.Name)};
  Result<std::string> changes = git::changesForMessage(ctx, folder);
  if (!changes) return refusal(changes.error());
  // The thread id travels in the context, where the writer can read it with HelperThread. An empty
  // id leaves the context as it is.
  const Context writer = thread_id.empty() ? ctx : WithHelperThread(ctx, thread_id);
  Result<std::string> message = o.CommitWriter(writer, account, *changes);
  if (!message) {
    // The writer's own error goes to the log only; the caller gets a fixed sentence, so details in
    // that error do not reach the answer.
    r.log().Info("runner: writing a commit message failed",
                 {{"thread", thread_id}, {"err", message.error()}});
    return Response{.error = fmt::format(fmt::runtime(kWriterFailed), o.Name)};
  }
  return Answer(git::CommitMessage{.message = std::move(*message)});
}

// The lambdas keep a reference to r, so r must outlive the returned map.
Handlers GitHandlers(GitWork& r) {
  Handlers h;
  h["branches"] = [&r](const Context& ctx, const Ask& a) {
    return branchAnswer(r, ctx, a.frame.thread_id, a.folder, false, std::nullopt);
  };
  h["checkout"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<git::CheckoutAsk>> ask = link::DecodeSub<git::CheckoutAsk>(a.req.checkout);
    // A sub-record that cannot be decoded is treated like a missing one: git::checkout gets no ask
    // and words the refusal itself.
    return branchAnswer(r, ctx, a.frame.thread_id, a.folder, true, ask ? *ask : std::nullopt);
  };
  h["pull"] = [&r](const Context& ctx, const Ask& a) { return pullAnswer(r, ctx, a.folder); };
  h["commit_message"] = [&r](const Context& ctx, const Ask& a) {
    return commitMessageAnswer(r, ctx, a.frame.thread_id, a.folder, a.req.account);
  };
  // The snapshot, the diff, and commit, push and merge under the checkout
  // lock.
  h["status"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<git::Review>> review = reviewOf(a.req);
    if (!review) return link::Refuse(std::string(kRequestUnreadable));
    // The remote facts are read beside the snapshot.
    Result<git::StatusAnswer> st = git::statusOf(ctx, a.folder, *review, r.options().GitOperations.remote);
    if (!st) return link::Refuse(st.error().message());
    return Answer(*st);
  };
  h["diff"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<git::Review>> review = reviewOf(a.req);
    if (!review) return link::Refuse(std::string(kRequestUnreadable));
    const GitParts& o = r.options();
    std::optional<std::string> base;
    // Only the "turn" scope has a base from the session. For other scopes, or without Sessions,
    // base stays empty and diffOf gets none.
    if (a.req.scope == "turn" && o.Sessions) base = o.Sessions->turnBase(a.frame.thread_id, a.req.repo);
    Result<git::Diff> d = git::diffOf(ctx, a.folder, a.req.scope, *review, base);
    if (!d) return link::Refuse(d.error().message());
    if (Status st = withRemote(*d, o.GitOperations, ctx, a.folder); !st)
      return link::Refuse(st.error().message());
    return Answer(*d);
  };
  h["commit"] = [&r](const Context& ctx, const Ask& a) {
    // Capturing by reference is fine because underLock runs the lambda before it returns.
    return underLock(r, ctx, a.folder, [&]() -> Response {
      const GitOps& ops = r.options().GitOperations;
      if (!ops.commit) return notYet(r);
      Result<link::Commit> c = ops.commit(ctx, a.folder, a.req.message);
      if (!c) return link::Refuse(c.error().message());
      return Answer(*c);
    });
  };
  h["push"] = [&r](const Context& ctx, const Ask& a) {
    return underLock(r, ctx, a.folder, [&]() -> Response {
      const GitOps& ops = r.options().GitOperations;
      if (!ops.push) return notYet(r);
      Result<link::Push> p = ops.push(ctx, a.folder);
      if (!p) return link::Refuse(p.error().message());
      return Answer(*p);
    });
  };
  h["merge"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<link::MergeAsk>> m = link::DecodeSub<link::MergeAsk>(a.req.merge);
    // Checked before underLock, so a merge without readable branches never waits for the lock.
    if (!m || !*m) return link::Refuse(std::string(kNoMergeAsk));
    return underLock(r, ctx, a.folder, [&]() -> Response {
      const GitOps& ops = r.options().GitOperations;
      if (!ops.merge) return notYet(r);
      Result<link::Merged> got = ops.merge(ctx, a.folder, (*m)->branch, (*m)->base);
      if (!got) return link::Refuse(got.error().message());
      return Answer(*got);
    });
  };
  return h;
}

GitOps GitOperations() {
  return GitOps{.commit = git::commit, .push = git::push, .merge = git::merge, .remote = git::remoteOf};
}

// Maps each repository of a session to the branch it is on. For a session in "own" on main with a
// project repository "web" on topic, the result is {"": "main", "web": "topic"}.
std::map<std::string, std::string> GitWork::ranOn(const std::string& thread_id) {
  std::string dir;
  if (p_.Sessions) {
    const std::map<std::string, std::string> dirs = p_.Sessions->workDirs();
    if (auto it = dirs.find(thread_id); it != dirs.end()) dir = it->second;
  }
  // The live session's folder wins. The stored one is used when the session is not running or has
  // no folder, and dir may still be empty after this.
  if (dir.empty() && p_.StateStore) dir = p_.StateStore->dir(thread_id).value_or("");
  return ranOnOf(p_.StateStore.get(), thread_id, dir);
}

// Makes clone_url the clone's origin if it lies under the hub's git prefix. A failing step is
// logged and ends the method without a progress line, as the caller gets no result.
void GitWork::toVarnelOrigin(const Context& ctx, const std::string& thread_id, const std::string& clone,
                             const std::string& repo_name, const std::string& clone_url) {
  const std::string prefix = git::hubGitPrefix();
  if (prefix.empty() || !clone_url.starts_with(prefix)) return;
  // The address becomes origin, which later fetches and pushes reach.
  if (Status ok = git::checkRemoteAddress(clone_url); !ok) {
    log().Warn("runner: point origin at Varnel", {{"folder", clone}, {"err", ok.error()}});
    return;
  }
  git::Output origin = git::gitRun(ctx, clone, {"remote", "get-url", "origin"});
  // get-url prints a trailing newline, hence the trim. An origin that already matches ends here,
  // so repeated calls tell the thread nothing new.
  if (!origin.ok() || git::trimSpace(origin.out) == clone_url) return;
  // With no "github" remote yet, the rename keeps the old address and frees the name origin, which
  // the add below needs. If "github" exists, a rename would fail on the taken name, so only
  // origin's address is set.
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

void GitWork::renameWhenNamed(const Context& ctx, const std::string& thread_id,
                              const std::shared_ptr<SessionNaming>& naming,
                              const std::vector<MadeBranch>& made) {
  if (!naming) return;
  // title and branch are read only after done is closed, since another thread may still be filling
  // them in before that.
  if (!naming->done.Wait(ctx)) return;  // ended first: nothing is renamed or told
  std::map<std::string, std::string> ran_on =
      renameMade(ctx, *git_, clock(), log(), thread_id, naming->branch, made);
  // A title alone or renamed branches alone are enough for a state frame; with neither there is
  // nothing to tell.
  if (naming->title.empty() && ran_on.empty()) return;
  Emit(host_, "state", thread_id, State{.title = naming->title, .ran_on = std::move(ran_on)});
}

}  // namespace varnel::runner
