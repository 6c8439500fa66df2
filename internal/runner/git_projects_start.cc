// A session started inside a hub project: its folders are prepared before
// its agent starts, and a start stopped meanwhile takes back the worktrees
// it made.
#include <fmt/format.h>

#include "internal/base/scope.h"
#include "internal/runner/turns.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kStopped = "The start was stopped before its agent began.";
constexpr std::string_view kStoppedLeft =
    "The start was stopped before its agent began; some of the worktree it made could not be removed (a hook may "
    "still be writing there): see {}.";
constexpr std::string_view kTryAgain = " Send a message to try again.";

}  // namespace

void Turns::startProject(Host& host, const Context& ctx, const std::string& id, const Start& st,
                         const ProjectStart& project) {
  // The checkouts the start reserved stay reserved until it returns.
  ScopeGuard finished([&] { o_.Projects->finished(id); });
  auto [pctx, pcancel] = WithCancel(ctx);
  // A "stop" cancels the clones, fetches and lock waits under way.
  host.setStarting(id, pcancel);
  Result<ProjectStarter::Prepared> prep = o_.Projects->prepare(pctx, id, project);
  host.setStarting(id, nullptr);
  const bool cancelled = pctx.Done();
  pcancel();
  std::string reason;
  if (cancelled) {
    reason = std::string(kStopped);
    if (prep && project.worktree && prep->undo && !prep->undo())
      reason = fmt::format(fmt::runtime(kStoppedLeft), prep->dir);
  } else if (!prep) {
    reason = prep.error().message();
  }
  if (!reason.empty()) return fail(host, id, reason + std::string(kTryAgain));
  if (o_.State) {
    o_.State->setProject(id, prep->session);
    o_.State->setDir(id, prep->dir);
  }
  std::string account;
  if (st.provider == "claude" && st.account.empty() && o_.ProgramRecord) {
    account = o_.ProgramRecord->program("claude", "").config_dir;
  }
  host.setState(id, State{.state = "working",
                          .work_dir = prep->dir,
                          .branch = prep->branch,
                          .repos = prep->repos,
                          .account = account});
  if (prep->made && !st.guest && !prep->session.read_only && o_.Setup) {
    o_.Setup->setup(ctx, id, prep->dir, st.actions);
  }
  std::string text = attachText(ctx, prep->dir, st.attachments, st.text);
  launch(host, ctx, id, prep->dir, false, std::move(text), static_cast<const Session&>(st));
}

}  // namespace varnel::runner
