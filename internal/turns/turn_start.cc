// The start of a thread's agent: the read-only and guest checks, naming
// beside the start, the worktree made under the busy lock, and side chats
// in their owner's folder.
#include <fmt/format.h>

#include "internal/agent/typed.h"
#include "internal/git/run.h"
#include "internal/helperruns/helpers.h"
#include "internal/prompt/blocks.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNotAllowed = "Varnel may not use {} on {}. {}, then send a message to try again.";
constexpr std::string_view kReadOnlyOnly =
    "This session only reads: Varnel will not start it any other way. Start a new conversation.";
constexpr std::string_view kSideNoOwner =
    "The session this side chat belongs to has no folder on this device yet. Send it a message first, then "
    "open the side chat again.";
constexpr std::string_view kSideElsewhere = "A side chat runs only in its session's own folder.";
constexpr std::string_view kSideReadOnly = "A side chat only reads: Varnel will not start it any other way.";
constexpr std::string_view kGuestFolder =
    "Someone other than this agent's runner asked for this session, so it runs only in a fresh folder of its "
    "own, which Varnel did not get.";
constexpr std::string_view kStartStopped =
    "The start was stopped before its agent began. Send a message to try again.";
constexpr std::string_view kBranchRenamed =
    "This session's git branch is renamed from its temporary name shortly after it starts: the branch in the git "
    "status from the start of the conversation may be out of date. Read it with `git branch --show-current` "
    "when you need it.";

constexpr Duration kWorktreeTime = minutes(10);
constexpr Duration kNamingTime = seconds(20);

}  // namespace

std::string branchBlock() { return prompt::Block("varnel_branch", kBranchRenamed); }

std::string joinPrompt(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (trim(p).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return trim(out);
}

void Turns::start(Host& host, const Context& in, const std::string& id, Start st) {
  Context ctx = st.typed ? agent::WithTyped(in) : in;
  ThreadPtr live = liveThread(id);
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  bool read_only_thread = (live && live->read_only) || (recorded && recorded->read_only);
  // An ordinary session: a running agent, a recorded project or folder.
  bool ordinary = live || recorded || (o_.State && o_.State->dir(id));
  if (read_only_thread && !st.read_only) return fail(host, id, std::string(kReadOnlyOnly));
  if (!st.side_of.empty() && !st.read_only) return fail(host, id, std::string(kSideReadOnly));
  if (st.read_only && !read_only_thread && ordinary) {
    host.log().Error("runner: a start asked to make an ordinary session read-only; refused",
                     {{"thread", id}});
    return fail(host, id, std::string(kNotReadOnly));
  }
  if (st.read_only) {
    st.worktree = false;
    st.branch.clear();
    st.name = false;
    st.skills = {};
    st.actions = {};
    st.fork_from.clear();
  }
  if (live) {
    Send msg;
    static_cast<Session&>(msg) = static_cast<const Session&>(st);
    msg.text = st.text;
    msg.attachments = st.attachments;
    msg.typed = st.typed;
    return send(host, ctx, id, std::move(msg));
  }
  if (st.read_only && !st.side_of.empty()) return startSide(host, ctx, id, st);
  // Naming of a worktree session runs beside the start; the worktree
  // begins on a temporary branch, and the agent is told it will change.
  struct NamingJob : SessionNaming {
    Mutex mu;
    std::optional<Result<Naming>> result VARNEL_GUARDED_BY(mu);
  };
  std::shared_ptr<NamingJob> naming;
  if (st.name && st.worktree && o_.Namer) {
    naming = std::make_shared<NamingJob>();
    Status named = pumps_.spawn(
        [this, self = shared_from_this(), naming, ctx, id, asked = st] {
          Result<Naming> r = name(ctx, id, asked);
          {
            MutexLock lock(naming->mu);
            settleNaming(*naming, r ? r->title : "", r ? r->branch : "", asked.branch_prefix, asked.branch);
            // The session's branch is the prefix followed by the namer's name.
            if (r && !r->branch.empty()) r->branch = naming->branch;
            naming->result = std::move(r);
          }
          naming->done.Close();
        },
        host.waker());
    if (named) {
      std::string prefix = trim(st.branch_prefix);
      if (prefix.empty()) prefix = "varnel/";
      if (!prefix.ends_with("/")) prefix += "/";
      st.branch = prefix + shortID(id);
      st.append_system_prompt = joinPrompt({st.append_system_prompt, branchBlock()});
    } else {
      naming = nullptr;
    }
  } else if (st.name && !st.worktree) {
    nameLater(host, ctx, id, st);
  }
  // A start that renames no branch still reports the title once naming
  // has ended, whatever became of the start.
  auto titleOnly = [&] {
    if (!naming) return;
    Status told = pumps_.spawn(
        [self = shared_from_this(), &host, naming, ctx, id] {
          (void)naming->done.Wait(ctx);  // an ended context tells nothing
          std::string title;
          {
            MutexLock lock(naming->mu);
            if (naming->result && *naming->result) title = (*naming->result)->title;
          }
          if (!title.empty()) Emit(host, "state", id, State{.title = title});
        },
        host.waker());
    if (!told)
      host.log().Warn("runner: the title could not be reported", {{"thread", id}, {"err", told.error()}});
  };
  auto failNamed = [&](const std::string& text) {
    titleOnly();
    fail(host, id, text);
  };
  if (st.guest && !(!st.project.empty() && st.worktree)) return failNamed(std::string(kGuestFolder));
  if (!st.project.empty() && st.side_of.empty() && o_.Projects) {
    ProjectStart ps{.project = st.project,
                    .repository_id = st.repository_id,
                    .worktree = st.worktree,
                    .branch = st.branch,
                    .branches = st.branches,
                    .fork_from = st.fork_from,
                    .skills = st.skills,
                    .guest = st.guest,
                    .read_only = st.read_only,
                    .naming = naming};
    return startProject(host, ctx, id, st, ps);
  }
  std::optional<std::string> folder = host.allowed(st.folder);
  if (!folder) {
    return failNamed(fmt::format(fmt::runtime(kNotAllowed), st.folder, o_.Name, folderHelp(st.folder)));
  }
  std::string dir = *folder;
  std::string branch;
  bool made_worktree = false;
  if (st.worktree) {
    if (naming && naming->done.Closed()) {
      // The lock lives in the naming state, which must outlast the lock
      // even when it is dropped below.
      const std::shared_ptr<NamingJob> held = naming;
      bool named = false;
      {
        MutexLock lock(held->mu);
        if (held->result && *held->result && !(*held->result)->branch.empty()) {
          st.branch = (*held->result)->branch;
          named = true;
        }
      }
      if (named) {
        titleOnly();
        naming = nullptr;  // nothing is left to rename
      }
    }
    // A "stop" or "interrupt" cancels the preparation through this.
    auto [pctx, pcancel] = WithCancel(ctx);
    host.setStarting(id, pcancel);
    Result<WorktreeMaker::Made> made = o_.Worktrees ? [&]() -> Result<WorktreeMaker::Made> {
      // No other session starts, makes a worktree or runs git in the
      // checkout while this one makes its worktree.
      std::function<void()> release = TRY(o_.Worktrees->lockBusy(pctx, dir));
      ScopedContext limit(WithTimeout(pctx, kWorktreeTime, *o_.Now));
      auto fork = st.fork_from.find("");
      Result<WorktreeMaker::Made> m =
          o_.Worktrees->make(limit, dir, id, st.branch, fork == st.fork_from.end() ? "" : fork->second);
      release();
      return m;
    }()
        : Result<WorktreeMaker::Made>(
              Fail(Error("The worktree could not be made: this build of Varnel makes no worktrees yet")));
    host.setStarting(id, nullptr);
    bool cancelled = pctx.Done();
    pcancel();
    if (cancelled) {
      if (made && o_.Worktrees) o_.Worktrees->remove(*made);
      return failNamed(std::string(kStartStopped));
    }
    if (!made) return failNamed(made.error().message());
    if (!made->note.empty()) progress(host, id, made->note);
    if (o_.State) o_.State->addWorktree(id, made->dir, made->source);
    dir = made->dir;
    branch = made->branch;
    made_worktree = true;
    if (naming) {
      // The temporary branch is renamed once naming has ended.
      Status renaming = pumps_.spawn(
          [trees = o_.Worktrees, naming, ctx, id, m = *made] {
            (void)naming->done.Wait(ctx);  // an ended context renames nothing
            MutexLock lock(naming->mu);
            if (naming->result) trees->named(ctx, id, m, *naming->result);
          },
          host.waker());
      if (!renaming)
        host.log().Warn("runner: the branch could not be renamed",
                        {{"thread", id}, {"err", renaming.error()}});
    }
  } else if (o_.Worktrees) {
    branch = o_.Worktrees->branchOf(dir);
  }
  if (o_.State) o_.State->setDir(id, dir);
  host.setState(id, State{.state = "working", .work_dir = dir, .branch = branch, .account = runsOn(st)});
  if (made_worktree && o_.Setup) o_.Setup->onCreate(ctx, id, dir);
  std::string text = attachText(ctx, dir, st.attachments, st.text);
  launch(host, ctx, id, dir, false, std::move(text), static_cast<const Session&>(st));
}

Result<Naming> Turns::name(const Context& ctx, const std::string& id, const Start& st) {
  ScopedContext limit(WithTimeout(ctx, kNamingTime, *o_.Now));
  Context run = id.empty() ? limit.ctx() : WithHelperThread(limit, id);
  Result<Naming> named = o_.Namer(run, st.account, st.text, st.branch_rules, st.title_rules);
  if (!named) {
    o_.Log->Info("runner: naming the session failed; the hub's name stays",
                 {{"thread", id}, {"err", named.error()}});
  }
  return named;
}

void Turns::nameLater(Host& host, const Context& ctx, const std::string& id, const Start& st) {
  if (!o_.Namer) return;
  Status started = pumps_.spawn(
      [this, self = shared_from_this(), &host, ctx, id, st] {
        Result<Naming> named = name(ctx, id, st);
        // Only the title: the thread's last state stays as it is.
        if (named && !named->title.empty()) Emit(host, "state", id, State{.title = named->title});
      },
      host.waker());
  if (!started)
    host.log().Warn("runner: the session could not be named", {{"thread", id}, {"err", started.error()}});
}

std::string Turns::runsOn(const Session& s, bool resume) {
  // The hub names the login only for a Claude session that named none.
  if (s.provider == "claude" && s.account.empty() && o_.ProgramRecord) {
    return o_.ProgramRecord->runsOn(s.provider, s.account, s.session_id, resume, s.resume_from);
  }
  return "";
}

Result<std::string> Turns::sideDir(const std::string& owner, const std::string& folder) {
  std::optional<std::string> dir = o_.State ? o_.State->dir(owner) : std::nullopt;
  std::optional<std::string> real = dir && !dir->empty() ? git::realPath(*dir) : std::nullopt;
  if (!real) return Fail(Error(std::string(kSideNoOwner)));
  std::optional<std::string> given = git::realPath(folder);
  if (!given || *given != *real) return Fail(Error(std::string(kSideElsewhere)));
  return *real;
}

void Turns::startSide(Host& host, const Context& ctx, const std::string& id, const Start& st) {
  Result<std::string> dir = sideDir(st.side_of, st.folder);
  if (!dir) return fail(host, id, dir.error().message());
  if (o_.State) {
    o_.State->setProject(
        id,
        ProjectSession{.repos = std::map<std::string, std::string>{}, .read_only = true, .side_dir = *dir});
    o_.State->setDir(id, *dir);
  }
  std::string branch = o_.Worktrees ? o_.Worktrees->branchOf(*dir) : "";
  host.setState(id, State{.state = "working", .work_dir = *dir, .branch = branch, .account = runsOn(st)});
  launch(host, ctx, id, *dir, false, st.text, static_cast<const Session&>(st));
}

}  // namespace varnel::runner
