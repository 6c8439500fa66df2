// A session started inside a hub project: its folders are prepared before
// its agent starts, and a start stopped meanwhile takes back the worktrees
// it made.
#include <fmt/format.h>

#include "internal/base/scope.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kStopped = "The start was stopped before its agent began.";
constexpr std::string_view kStoppedLeft =
    "The start was stopped before its agent began; some of the worktree it made could not be removed (a hook may "
    "still be writing there): see {}.";
constexpr std::string_view kTryAgain = " Send a message to try again.";
constexpr std::string_view kNotBrought =
    "The conversation could not be brought to {}: {}. Send your message again.";

}  // namespace

void Turns::startProject(Host& host, const Context& ctx, const std::string& id, const Start& st,
                         const ProjectStart& project) {
  // The checkouts the start reserved stay reserved until it returns.
  ScopeGuard finished([&] { o_.Projects->finished(id); });
  // Once the session is named, the temporary branches take the name and
  // the hub hears the title; a start that ends before its agent began
  // renames nothing but still reports the title.
  auto renameLater = [&](std::vector<MadeBranch> made) {
    if (!project.naming) return;
    Status started =
        pumps_.spawn([projects = o_.Projects, ctx, id, naming = project.naming,
                      made = std::move(made)] { projects->renameWhenNamed(ctx, id, naming, made); },
                     host.waker());
    if (!started) {
      host.log().Warn("runner: the branch could not be renamed", {{"thread", id}, {"err", started.error()}});
    }
  };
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
  if (!reason.empty()) {
    fail(host, id, reason + std::string(kTryAgain));
    return renameLater({});
  }
  if (o_.State) {
    o_.State->setProject(id, prep->session);
    o_.State->setDir(id, prep->dir);
  }
  host.setState(id, State{.state = "working",
                          .work_dir = prep->dir,
                          .branch = prep->branch,
                          .repos = prep->repos,
                          .account = runsOn(st)});
  if (prep->made && !st.guest && !prep->session.read_only && o_.Setup) {
    o_.Setup->setup(ctx, id, prep->dir, st.actions);
  }
  bool placed = false;
  if (!st.chief.empty()) {
    ChiefPlaced chief =
        o_.Moves ? o_.Moves->placeChief(ctx, id, prep->dir, st) : Transcripts::noChiefMoves(st);
    if (!chief.problem.empty()) {
      progress(host, id, fmt::format(fmt::runtime(kNotBrought), o_.Name, chief.problem));
      host.setState(id, State{.state = "idle"});
      return renameLater({});
    }
    placed = chief.placed;
  }
  std::string text = attachText(ctx, prep->dir, st.attachments, st.text);
  launch(host, ctx, id, prep->dir, placed, std::move(text), static_cast<const Session&>(st));
  renameLater(prep->branches);
}

namespace {

// The part of a chief conversation's package record a runner that moves no
// conversations reads.
struct ChiefAddress {
  std::string path;
};
VARNEL_RECORD(ChiefAddress, FIELD_OMIT(path));

}  // namespace

ChiefPlaced Transcripts::noChiefMoves(const Start& start) {
  Result<ChiefAddress> chief = DecodeJson<ChiefAddress>(start.chief.empty() ? "{}" : start.chief.text);
  if (chief && chief->path.empty()) return {};
  return ChiefPlaced{.problem = "this build of Varnel cannot continue a conversation from another device"};
}

}  // namespace varnel::runner
