/*
 * Carries out the hub's frames for a thread by starting, feeding and stopping its coding agent,
 * and reports states, events and answers through the Host. command() routes a frame; start() and
 * send() check the read-only and folder rules, then pass the text to the live session or go to
 * launch(), which builds the program, environment and MCP setup and spawns a worker that runs
 * pump(). Maps keyed by thread id are guarded by mu_, while a Thread's changing mode, model,
 * effort and open requests are guarded by its own mu. A message that must wait for "/compact" is
 * parked before the command goes out, and whoever abandons it must take it out again. Ending an
 * agent is asynchronous: stop() asks, and the thread's done signal tells when it has happened.
 */
#include "internal/runner/turns.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/launch.h"
#include "internal/agent/typed.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/git/run.h"
#include "internal/link/provider.h"
#include "internal/link/secrets.h"
#include "internal/prompt/blocks.h"
#include "internal/prompt/briefing.h"
#include "internal/runner/attachments.h"
#include "internal/runner/dispatch.h"
#include "internal/runner/guest.h"
#include "internal/runner/runner.h"
#include "internal/terminal/actions.h"

namespace varnel::runner {

namespace {

// The places take the folder, the device's name and the folderHelp() text, in that order. The
// callers format it through fmt::runtime, so the compiler does not check the arguments: a change
// here must be matched at each use.
constexpr std::string_view kNotAllowed = "Varnel may not use {} on {}. {}, then send a message to try again.";
constexpr std::string_view kNotAllowedAnyMore =
    "Varnel may not use {} on {} any more. {}, then send a message again.";
constexpr std::string_view kAddFolderHelp = "Add it there with `varnel-agent folders add {}`";
constexpr std::string_view kReadOnlyOnly =
    "This session only reads: Varnel will not start it any other way. Start a new conversation.";
constexpr std::string_view kLostAfterCompact =
    "The agent stopped after compacting, before it got your message. Send it again.";
constexpr std::string_view kSideNoOwner =
    "The session this side chat belongs to has no folder on this device yet. Send it a message first, then "
    "open the side chat again.";
constexpr std::string_view kSideElsewhere = "A side chat runs only in its session's own folder.";
constexpr std::string_view kSideReadOnly = "A side chat only reads: Varnel will not start it any other way.";
constexpr std::string_view kNotReadOnly =
    "This session was not started read-only: Varnel will not make it so now. Send the message again.";
constexpr std::string_view kNoReadOnlyRecord =
    "This device has no record of starting this read-only session. Start a new conversation.";
constexpr std::string_view kGuestFolder =
    "Someone other than this agent's runner asked for this session, so it runs only in a fresh folder of its "
    "own, which Varnel did not get.";
constexpr std::string_view kStartStopped =
    "The start was stopped before its agent began. Send a message to try again.";
constexpr std::string_view kCannotRun = "This machine cannot run {}.";
constexpr std::string_view kGuestClaudeOnly =
    "Someone other than this agent's runner asked for this session, and only Claude can be held to reading only "
    "here.";
constexpr std::string_view kGuestClaudeOld =
    "Someone other than this agent's runner asked for this session, and the Claude Code it would run on this device "
    "is older than 2.1.319 (or did not say its version), so it cannot be held to reading only. Update that Claude "
    "Code, then ask again.";
constexpr std::string_view kReadOnlyProviders =
    "This session may only read, and only Claude Code and Codex can be kept to reading. Pick one of them.";
constexpr std::string_view kCouldNotStart = "The agent could not start: {}";
constexpr std::string_view kNoFirstMessage =
    "The agent stopped before it got the message. Send it again to restart it.";
constexpr std::string_view kReadOnlyReply =
    "This session only reads: Varnel runs and changes nothing for it on this device.";
constexpr std::string_view kBranchRenamed =
    "This session's git branch is renamed from its temporary name shortly after it starts: the branch in the git "
    "status from the start of the conversation may be out of date. Read it with `git branch --show-current` "
    "when you need it.";

constexpr std::string_view kNoSteering = "This agent cannot take a message while it works. Queue it instead.";
constexpr std::string_view kUnreadable = "The message could not be read.";
constexpr std::string_view kSteerLater =
    "The agent cannot take a message at this moment. Queue it, or try again.";
constexpr std::string_view kNotLent =
    "This device no longer works for the company, so Varnel starts nothing more here for the company's agents.";
constexpr std::string_view kSteerNotAllowed = "Varnel may not use {} on {} any more. {}.";
// The first limit bounds the call that hands a steered message to the agent; the second bounds the
// wait for the thread to turn idle after the agent said it has no turn.
constexpr Duration kSteerTime = seconds(10);
constexpr Duration kSteerTurnEnds = seconds(5);

constexpr Duration kWorktreeTime = minutes(10);
// Both are upper limits on waiting for a stopped agent, not delays: the wait ends as soon as done
// closes. After the limit the caller carries on regardless.
constexpr Duration kRestartWait = seconds(10);
constexpr Duration kResendWait = seconds(5);

std::string trim(std::string_view s) { return std::string(TrimSpace(s)); }

// An absent setting, an empty mode and "agent" all become the default value. launch() stores this
// same form in the Thread, so send() can compare the two directly, and a change from unset to
// "agent" does not restart the session.
agent::AutoCompact normalised(const std::optional<agent::AutoCompact>& a) {
  if (!a || a->mode.empty() || a->mode == "agent") return {};
  return *a;
}

}  // namespace

std::string branchBlock() { return prompt::Block("varnel_branch", kBranchRenamed); }

// Blank parts add no separator: {"", "A", "  ", "B"} gives "A", an empty line, then "B". Spaces
// inside a part stay; the trim touches just the two ends of the joined text.
std::string joinPrompt(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (trim(p).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return trim(out);
}

// The cut falls on a UTF-8 boundary so that no character is split. An ASCII output of 100 bytes
// with a limit of 80 keeps 80 and says that 20 more are not shown. The note comes on top of the
// limit, so the result can be longer than limit.
std::string cutOutput(std::string output, size_t limit) {
  if (output.size() <= limit) return output;
  size_t keep = CutUtf8(output, limit).size();
  size_t cut = output.size() - limit;
  output.resize(keep);
  return output + fmt::format("\n… ({} more bytes not shown)", cut);
}

// Picks the most telling line of an error text: the last one with content after the first line, or
// else the first line itself. "exit status 1\nreading config\nno such file." gives "no such file".
std::string exitReason(std::string_view text) {
  std::string t = trim(text);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t end = t.find('\n', start);
    lines.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The order matters: trailing blanks and carriage returns go first, so that "failed. \r" exposes
  // its full stop to the last loop. A line of nothing but dots becomes empty and is passed over.
  auto stripped = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t b = s.find_first_not_of(" \t");
    s = b == std::string::npos ? "" : s.substr(b);
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  // Stops before lines[0], which is the fallback below and not a candidate here.
  for (size_t i = lines.size(); i > 1; --i) {
    std::string s = stripped(lines[i - 1]);
    if (!s.empty()) return s;
  }
  std::string first = firstLine(t);
  while (!first.empty() && first.back() == '.') first.pop_back();
  return first;
}

// The workers call shared_from_this(), so a Turns must be owned by a shared_ptr from the start;
// creating one in any other way would break them.
std::shared_ptr<Turns> Turns::New(TurnOptions options) {
  return std::shared_ptr<Turns>(new Turns(std::move(options)));
}

Turns::Turns(TurnOptions options) : o_(std::move(options)) {}

// The agents are told to stop before the workers are awaited. The other way round, waitAll() would
// wait for pumps whose agents nobody had asked to end.
Turns::~Turns() {
  stopAll();
  pumps_.waitAll();
}

// Asks the agent to end and returns without waiting for done; callers that need the end use
// waitEnded(). The flag is set before Close(), so code that reacts to the end of the stream finds
// it set, and mu is released so that Close() does not run under it.
void Turns::Thread::stop() {
  {
    MutexLock lock(mu);
    closing = true;
  }
  (void)sess->Close();  // the pump sees the end of the stream either way
}

// An entry in threads_ can belong to an agent that has ended, so being in the map is not enough:
// done decides. The returned pointer keeps the Thread alive, but the agent may still end right
// after the call.
Turns::ThreadPtr Turns::running(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second->done.Closed()) return nullptr;
  return it->second;
}

void Turns::fail(Host& host, const std::string& thread_id, const std::string& text) {
  host.setState(thread_id, State{.state = "failed", .text = text});
}

void Turns::progress(Host& host, const std::string& thread_id, const std::string& text) {
  agent::Event e;
  e.kind = std::string(agent::kKindProgress);
  e.at = o_.Now->Wall();
  e.text = text;
  Emit(host, "event", thread_id, e);
}

// A configured text is returned as it stands, without the folder filled in; the default text is
// the one that names it.
std::string Turns::folderHelp(const std::string& folder) const {
  return o_.FolderHelp.empty() ? fmt::format(fmt::runtime(kAddFolderHelp), folder) : o_.FolderHelp;
}

std::string Turns::attachText(const Context& ctx, const std::string& dir, const std::vector<Attachment>& a,
                              std::string text) {
  AttachOptions ao{o_.HubURL, o_.Token, o_.Git, o_.Log.get()};
  return attach(ctx, ao, dir, a, std::move(text));
}

void Turns::command(Host& host, const Context& ctx, const Frame& f) {
  const std::string& id = f.thread_id;
  // The agent and its session calls must outlast the handling of the frame that caused them, so
  // they get a context without its cancellation. steer() is the exception: it gets ctx itself.
  Context bg = WithoutCancel(ctx);
  if (f.type == "start" || f.type == "chief_turn_start") {
    // A start without data counts as a start with default values, while data that cannot be read
    // drops the frame.
    std::optional<Start> st = f.data.empty() ? std::optional<Start>(Start{}) : readData<Start>(f);
    if (!st) return;
    if (o_.Moves) o_.Moves->endArrival(id);
    {
      MutexLock lock(mu_);
      // Kept before start() runs, because launch() takes the thread's secrets from contexts_. A
      // frame that names no runtime leaves the earlier one in place.
      keepContext(id, *st, contexts_[id]);
      if (st->runtime) runtimes_[id] = *st->runtime;
    }
    start(host, bg, id, *st);
    if (f.type == "chief_turn_start" && o_.Moves) o_.Moves->chiefTurnStart(bg, id, f.data);
  } else if (f.type == "send") {
    std::optional<Send> msg = readData<Send>(f);
    if (!msg) return;
    {
      MutexLock lock(mu_);
      keepContext(id, *msg, contexts_[id]);
      if (msg->runtime) runtimes_[id] = *msg->runtime;
    }
    if (o_.Moves) o_.Moves->endArrival(id);
    send(host, bg, id, std::move(*msg));
  } else if (f.type == "mode") {
    std::optional<ModeData> m = readData<ModeData>(f);
    ThreadPtr t = running(id);
    // A read-only thread was launched in "plan" mode, and ignoring the frame keeps it there.
    if (!m || !t || t->read_only) return;
    if (Status st = t->sess->SetMode(bg, m->mode); !st) {
      host.log().Warn("runner: mode", {{"thread", id}, {"err", st.error()}});
      return;
    }
    // Recorded after the agent accepted the change, because send() compares a message's mode with
    // this value to decide whether to call SetMode again.
    MutexLock lock(t->mu);
    t->mode = m->mode;
  } else if (f.type == "model") {
    std::optional<ModelData> m = readData<ModelData>(f);
    ThreadPtr t = running(id);
    if (!m || !t) return;
    // Unlike a mode change, a model change is let through for a read-only thread too.
    if (Status st = t->sess->SetModel(bg, m->model, m->effort); !st) {
      host.log().Warn("runner: model", {{"thread", id}, {"err", st.error()}});
      return;
    }
    MutexLock lock(t->mu);
    t->model = m->model;
    t->effort = m->effort;
  } else if (f.type == "reply") {
    std::optional<ReplyData> r = readData<ReplyData>(f);
    if (!r) return;
    ThreadPtr t = running(id);
    if (!t) return;
    // Whatever the hub answered, a read-only thread's request is refused and its answers are
    // dropped. A message that came with the reply is kept; the standard text fills in for an empty
    // one.
    if (t->read_only) {
      r->allow = false;
      r->always = false;
      r->answers.clear();
      if (r->message.empty()) r->message = std::string(kReadOnlyReply);
    }
    agent::Answer a{r->allow, r->always, r->message, r->answers};
    if (Status st = t->sess->Reply(bg, r->request_id, a); !st) {
      host.log().Warn("runner: reply", {{"thread", id}, {"err", st.error()}});
      return;
    }
    bool others;
    {
      MutexLock lock(t->mu);
      t->open.erase(r->request_id);
      // With requests r1 and r2 open, a reply to r1 leaves the thread "waiting", and the reply to
      // r2 makes it "working". A reply the agent did not accept returned above, so its request
      // stays open.
      others = !t->open.empty();
    }
    host.setState(id, State{.state = others ? "waiting" : "working"});
  } else if (f.type == "interrupt") {
    (void)takeAfterCompact(id);                                   // the held message is dropped
    // The held message has to be gone before this call: the interrupted "/compact" ends its turn,
    // and that end would otherwise send the message as a new turn.
    if (ThreadPtr t = running(id)) (void)t->sess->Interrupt(bg);  // the result is not looked at
  } else if (f.type == "stop") {
    (void)takeAfterCompact(id);
    stopThread(host, id);
  } else if (f.type == "restart") {
    std::optional<RestartData> r = readData<RestartData>(f);
    // A restart whose data is missing or unreadable is an ordinary one, not a forced one.
    restart(host, id, r && r->force);
  } else if (f.type == "request") {
    steer(host, ctx, f);
  }
}

// Ends the agent and forgets the thread's secrets, runtime, baselines and state. It does not wait
// for the agent to end, unlike stop(), which waits but forgets nothing.
void Turns::stopThread(Host& host, const std::string& id) {
  // The stop goes on either way; the wait only lets a restore point being
  // written finish first.
  (void)pointsBeingKept().wait(id, stopWaitLimit(), *o_.Now);
  ThreadPtr t;
  {
    MutexLock lock(mu_);
    // Looked up directly and not through running(), because dropAssistDir() also needs the
    // read_only flag of an agent that has already ended.
    auto it = threads_.find(id);
    if (it != threads_.end()) t = it->second;
  }
  if (t) t->stop();
  dropAssistDir(host, id, t);
  if (o_.Terms) {
    o_.Terms->closeThread(id);
  }
  dropSecrets(id);
  {
    MutexLock lock(mu_);
    contexts_.erase(id);
    runtimes_.erase(id);
    baselines_.erase(id);
  }
  host.forgetState(id);
  if (o_.OnStop) o_.OnStop(id);
}

namespace {

void assistNotRemoved(Host& host, const std::string& id, const std::string& why) {
  host.log().Warn("runner: the issue assistant's folder could not be removed",
                  {{"thread", id}, {"err", why}});
}

}  // namespace

// Empty when no root is configured and the home folder is unknown. A caller that builds a path
// must check for that, or the path would begin at the file system's root.
std::string Turns::cloneRoot() const {
  if (!o_.CloneRoot.empty()) return o_.CloneRoot;
  std::string home = HomeDir();
  return home.empty() ? "" : home + "/Varnel";
}

// Applies to read-only threads alone, known from the Thread or from the recorded project, so an
// ordinary thread's id leads to no removal. The folder goes at once if the agent has ended, and
// otherwise after its end.
void Turns::dropAssistDir(Host& host, const std::string& id, const ThreadPtr& t) {
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  if (!(t && t->read_only) && !(recorded && recorded->read_only)) return;
  std::string root = cloneRoot();
  if (root.empty()) return;
  std::string dir = root + "/.varnel-assist/" + safeFileName(id);
  auto remove = [this, &host, id, dir] {
    // A new agent of the thread started meanwhile works in the folder.
    if (running(id)) return;
    std::error_code ec;
    // remove_all removes a link in the folder's place, never what it names.
    std::filesystem::remove_all(dir, ec);
    if (ec) assistNotRemoved(host, id, ec.message());
  };
  if (!t || t->done.Closed()) return remove();
  // The worker holds self because the remove closure has just a raw this. host is captured by
  // reference, so it must outlive the worker.
  Status started = pumps_.spawn([this, self = shared_from_this(), t, remove] {
    (void)t->done.Wait(Context::Background());  // the stopped agent always ends
    remove();
  });
  if (!started) assistNotRemoved(host, id, started.error().message());
}

// Ends the agent and reports idle; it launches nothing. The next message finds no running agent
// and goes through launch() from send().
void Turns::restart(Host& host, const std::string& id, bool force) {
  ThreadPtr t = running(id);
  if (!t) {
    host.setState(id, State{.state = "idle"});
    return;
  }
  host.setState(id, State{.state = "working"});
  // Stays null when the session has no killer, so a forced restart then falls back to the ordinary
  // stop.
  agent::Killer* killer = force ? t->sess->abilities().killer : nullptr;
  if (killer != nullptr) {
    {
      MutexLock lock(t->mu);
      // Kill() does not pass through Thread::stop(), so the flag that marks a wanted end has to be
      // set here.
      t->closing = true;
    }
    (void)killer->Kill();  // the wait below reports idle whatever the kill did
  } else {
    t->stop();
  }
  Status started = pumps_.spawn(
      [this, self = shared_from_this(), &host, id, t] {
        (void)t->done.Wait(ScopedContext(WithTimeout(Context::Background(), kRestartWait, *o_.Now)));
        bool replaced;
        {
          MutexLock lock(mu_);
          auto it = threads_.find(id);
          // A message may have launched a new agent during the wait, and its "working" must not be
          // overwritten with "idle". A missing entry does not count as replaced, so idle is still
          // reported.
          replaced = it != threads_.end() && it->second != t;
        }
        if (!replaced) host.setState(id, State{.state = "idle"});
      },
      host.waker());
  // Without a worker nobody would follow up on the "working" reported above, so the thread is set
  // to idle at once.
  if (!started) host.setState(id, State{.state = "idle"});
}

void Turns::waitEnded(const ThreadPtr& t, Duration limit) {
  ScopedContext wait(WithTimeout(Context::Background(), limit, *o_.Now));
  (void)t->done.Wait(wait);  // a time-out goes on as if it had ended
}

// Refuses starts that contradict the thread's read-only status, then takes one of four ways: a
// live agent gets the text as a message, a side chat goes to startSide(), a project to
// startProject(), and a plain folder is prepared and launched here.
void Turns::start(Host& host, const Context& in, const std::string& id, Start st) {
  Context ctx = st.typed ? agent::WithTyped(in) : in;
  ThreadPtr live = running(id);
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  // The record is asked as well as the live agent, so a thread whose agent has ended keeps its
  // read-only status.
  bool read_only_thread = (live && live->read_only) || (recorded && recorded->read_only);
  // An ordinary session: a running agent, a recorded project or folder.
  bool ordinary = live || recorded || (o_.State && o_.State->dir(id));
  // The status cannot change in either direction: this line stops a read-only thread from becoming
  // writable, and the check further down stops an ordinary one from being declared read-only.
  if (read_only_thread && !st.read_only) return fail(host, id, std::string(kReadOnlyOnly));
  if (!st.side_of.empty() && !st.read_only) return fail(host, id, std::string(kSideReadOnly));
  if (st.read_only && !read_only_thread && ordinary) {
    host.log().Error("runner: a start asked to make an ordinary session read-only; refused",
                     {{"thread", id}});
    return fail(host, id, std::string(kNotReadOnly));
  }
  // Clearing these also switches off the naming and worktree steps below, so a read-only start
  // makes no worktree and no branch here.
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
    // Copies just the Session part that Start and Send share. Text, attachments and the typed flag
    // lie outside it and are copied one by one.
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
        [namer = o_.Namer, naming, ctx, account = st.account, text = st.text, br = st.branch_rules,
         tr = st.title_rules, hub = st.branch, prefix = st.branch_prefix] {
          Result<Naming> r = namer(ctx, account, text, br, tr);
          {
            // The namer runs before the lock is taken, so a slow naming does not block readers.
            // The result is stored before done closes, so whoever waits for done finds it.
            MutexLock lock(naming->mu);
            settleNaming(*naming, r ? r->title : "", r ? r->branch : "", prefix, hub);
            naming->result = std::move(r);
          }
          naming->done.Close();
        },
        host.waker());
    if (named) {
      std::string prefix = trim(st.branch_prefix);
      // An empty prefix becomes "varnel/" and "team" becomes "team/", followed by a short form of
      // the thread id. The worker captured the hub's branch before this replaces st.branch, so it
      // still has the original to settle on.
      if (prefix.empty()) prefix = "varnel/";
      if (!prefix.ends_with("/")) prefix += "/";
      st.branch = prefix + shortID(id);
      st.append_system_prompt = joinPrompt({st.append_system_prompt, branchBlock()});
    } else {
      // Without a worker the start goes on under the hub's own branch, and no later rename is
      // announced to the agent.
      naming = nullptr;
    }
  }
  // A guest start gets past this line with both a project and a worktree; with just one of them it
  // is refused.
  if (st.guest && !(!st.project.empty() && st.worktree)) return fail(host, id, std::string(kGuestFolder));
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
  // The path that host.allowed() returns, not the one in the request, is what the rest of the
  // start uses.
  std::optional<std::string> folder = host.allowed(st.folder);
  if (!folder) {
    return fail(host, id, fmt::format(fmt::runtime(kNotAllowed), st.folder, o_.Name, folderHelp(st.folder)));
  }
  std::string dir = *folder;
  std::string branch;
  bool made_worktree = false;
  if (st.worktree) {
    if (naming && naming->done.Closed()) {
      MutexLock lock(naming->mu);
      if (naming->result && *naming->result && !(*naming->result)->branch.empty()) {
        st.branch = (*naming->result)->branch;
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
      // The ten minutes begin once the checkout is locked, so time spent waiting behind another
      // session does not count. That earlier wait ends through pctx when the start is cancelled.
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
    // Must be read before pcancel(), which ends pctx itself and would make every start look
    // cancelled.
    bool cancelled = pctx.Done();
    pcancel();
    if (cancelled) {
      // The cancellation may have come after the worktree was finished, so a finished one is
      // removed again.
      if (made && o_.Worktrees) o_.Worktrees->remove(*made);
      return fail(host, id, std::string(kStartStopped));
    }
    if (!made) return fail(host, id, made.error().message());
    if (!made->note.empty()) progress(host, id, made->note);
    // Recorded after the cancellation check, so a cancelled start leaves no record of a worktree
    // that was removed.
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
  // Setup runs for a worktree made just now, not for an existing folder, and before the agent is
  // launched in it.
  if (made_worktree && o_.Setup) o_.Setup->onCreate(ctx, id, dir);
  std::string text = attachText(ctx, dir, st.attachments, st.text);
  launch(host, ctx, id, dir, false, std::move(text), static_cast<const Session&>(st));
}

// Runs "/compact" as a turn of its own and holds the message until that turn ends. An idle live
// agent gets the command directly; if there is none, or it refuses, an agent is launched with
// "/compact" as its first text.
void Turns::compactThenSend(Host& host, const Context& ctx, const std::string& id, Send msg, ThreadPtr t) {
  auto plainly = [&] {
    // Clearing the flag keeps send() from coming straight back here. send() then checks the folder
    // itself and reports a refusal.
    msg.compact_first = false;
    send(host, ctx, id, std::move(msg));
  };
  if (t) {
    if (!host.allowed(t->dir)) return plainly();
    // Parked before "/compact" is sent, because the turn could end before a later line ran and
    // would then find nothing to send. The attachments are worked into the text now, so the entry
    // is ready to go.
    keepAfterCompact(id,
                     AfterCompact{msg.turn, attachText(ctx, t->dir, msg.attachments, msg.text), msg.typed});
    // The empty turn id marks this as a turn the hub did not ask for; the message's own id waits
    // in the held entry.
    turnBegins(ctx, id, t->dir, "");
    if (t->sess->Send(ctx, "/compact")) {
      t->setBusy(true);
      host.setState(id, State{.state = "working"});
      return;
    }
    // The agent refused: it starts again and compacts as its first turn.
    (void)takeAfterCompact(id);
    // The entry was taken out before this stop, so nothing that runs at the old agent's end can
    // find it. A fresh one is parked below for the new agent.
    t->stop();
    waitEnded(t, kResendWait);
  }
  std::optional<std::string> folder = host.allowed(msg.folder);
  if (!folder) return plainly();
  keepAfterCompact(id,
                   AfterCompact{msg.turn, attachText(ctx, *folder, msg.attachments, msg.text), msg.typed});
  host.setState(id, State{.state = "working", .account = msg.provider == "claude" ? msg.account : ""});
  Session s = static_cast<const Session&>(msg);
  // launch() sends s.turn along with the first text, and that text is "/compact" here, so the
  // message's id must not travel with it.
  s.turn.clear();
  launch(host, ctx, id, *folder, msg.resume, "/compact", std::move(s));
  // launch() returns nothing and reports its own failures, so a missing agent is how a failed
  // launch shows. The held message is dropped then, or a later turn's end would send it
  // unexpectedly.
  if (!running(id)) (void)takeAfterCompact(id);
}

// Finding and erasing happen under one lock, so when an interrupt, a stop and the end of a turn
// compete for the entry, just one of them gets it.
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
  after_compact_[id] = std::move(entry);
}

// The frame that brought the message is long handled, so a new background context is used and the
// typed mark is put back from the entry. A failed send is reported to the user and not retried.
void Turns::sendAfterCompact(Host& host, const ThreadPtr& t, const AfterCompact& entry) {
  Context ctx = entry.typed ? agent::WithTyped(Context::Background()) : Context::Background();
  turnBegins(ctx, t->id, t->dir, entry.turn);
  if (!sendTurn(ctx, *t->sess, entry.turn, entry.text)) fail(host, t->id, std::string(kLostAfterCompact));
}

std::string Turns::runsOn(const Session& s) {
  // The hub names the login only for a Claude session that named none.
  if (s.provider == "claude" && s.account.empty() && o_.ProgramRecord) {
    return o_.ProgramRecord->runsOn(s.provider, s.account, s.session_id, false, s.resume_from);
  }
  return "";
}

// Both folders are resolved to real paths before they are compared, so a link to the owner's
// folder is accepted. An owner without a recorded or existing folder is refused first, with a text
// that says how to go on.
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
    // Written before the launch, so that later messages find the thread read-only even after its
    // agent has ended.
    o_.State->setProject(
        id,
        ProjectSession{.repos = std::map<std::string, std::string>{}, .read_only = true, .side_dir = *dir});
    o_.State->setDir(id, *dir);
  }
  std::string branch = o_.Worktrees ? o_.Worktrees->branchOf(*dir) : "";
  host.setState(id, State{.state = "working", .work_dir = *dir, .branch = branch, .account = runsOn(st)});
  launch(host, ctx, id, *dir, false, st.text, static_cast<const Session&>(st));
}

// Settles the read-only status, restores a missing worktree, ends an agent whose start settings
// are outdated, and compacts first if asked. After that the text goes to the live agent, or to a
// launch if none is left.
void Turns::send(Host& host, const Context& in, const std::string& id, Send msg) {
  ThreadPtr t = running(id);
  std::optional<ProjectSession> recorded = o_.State ? o_.State->project(id) : std::nullopt;
  bool read_only_thread = (t && t->read_only) || (recorded && recorded->read_only);
  // A read-only message for a thread this device does not know as read-only is refused in both
  // cases below; they differ in whether there is any trace of the thread being an ordinary
  // session.
  if (!read_only_thread && msg.read_only) {
    if (t || recorded || (o_.State && o_.State->dir(id))) {
      host.log().Error("runner: a message asked to make an ordinary session read-only; refused",
                       {{"thread", id}});
      return fail(host, id, std::string(kNotReadOnly));
    }
    host.log().Warn("runner: a read-only message for a session this device has no record of; refused",
                    {{"thread", id}});
    return fail(host, id, std::string(kNoReadOnlyRecord));
  }
  // The record outweighs the message: even one that leaves the flag out is launched read-only.
  if (read_only_thread) msg.read_only = true;
  if (o_.RestoreWorktrees) {
    if (Status made = o_.RestoreWorktrees(in, id); !made) {
      return fail(host, id, made.error().message() + " Its branch is kept; start a new session from it.");
    }
  }
  if (msg.quiet) host.setQuiet(id);
  Context ctx = msg.typed ? agent::WithTyped(in) : in;
  // The agent receives these two settings through its start options, so a change needs a new
  // process. A busy agent is left running and gets the message under its old settings; the next
  // message to an idle one makes the switch.
  if (t && !t->isBusy() &&
      (normalised(msg.auto_compact) != t->auto_compact || msg.fallback_model != t->fallback)) {
    host.log().Info(
        "runner: the auto-compact setting or fallback model changed; resuming the session with it",
        {{"thread", id}});
    t->stop();
    waitEnded(t, kRestartWait);
    t = nullptr;
  }
  // A busy agent is not compacted; the message then goes to it directly, like any other.
  if (msg.compact_first && msg.provider == "claude" && !msg.guest && (!t || !t->isBusy())) {
    return compactThenSend(host, ctx, id, std::move(msg), t);
  }
  if (t) {
    // Permission is checked again for each message, since it may have been withdrawn while the
    // agent ran. If so, the agent is stopped and not just refused the message.
    if (!host.allowed(t->dir) && !t->read_only) {
      t->stop();
      return fail(host, id,
                  fmt::format(fmt::runtime(kNotAllowedAnyMore), t->dir, o_.Name, folderHelp(t->dir)));
    }
    if (!t->isBusy() && !t->read_only) {
      // The live session catches up with the message's settings.
      agent::Mode mode;
      std::string model, effort;
      {
        // Copied out so that the calls to the agent below run without the lock. The Thread's
        // values change just when the agent accepts, so a failed change is tried again with the
        // next message.
        MutexLock lock(t->mu);
        mode = t->mode;
        model = t->model;
        effort = t->effort;
      }
      if (agent::Valid(msg.mode) && msg.mode != mode && t->sess->SetMode(ctx, msg.mode)) {
        MutexLock lock(t->mu);
        t->mode = msg.mode;
      }
      // An empty field does not trigger a change by itself, but both fields are sent and stored
      // together. With "a" and "high" running, a message with model "b" and no effort calls
      // SetModel("b", "") and records an empty effort.
      if ((!msg.model.empty() && msg.model != model) || (!msg.effort.empty() && msg.effort != effort)) {
        if (t->sess->SetModel(ctx, msg.model, msg.effort)) {
          MutexLock lock(t->mu);
          t->model = msg.model;
          t->effort = msg.effort;
        }
      }
    }
    std::string text = attachText(ctx, t->dir, msg.attachments, msg.text);
    // Read before sending, because the send itself can change whether a turn is running, and
    // hold() below is meant for a message that met a running one.
    bool busy = t->isBusy();
    turnBegins(ctx, id, t->dir, msg.turn);
    if (Status st = sendTurn(ctx, *t->sess, msg.turn, text); !st) {
      host.log().Info("runner: the agent could not take a message; resuming its session",
                      {{"thread", id}, {"err", st.error()}});
      t->stop();
      waitEnded(t, kResendWait);
      host.setState(id, State{.state = "working", .account = msg.provider == "claude" ? msg.account : ""});
      // The text already contains the attachments, so it is passed on as it is. The session
      // resumes in the Thread's folder, whatever msg.folder and msg.resume say.
      return launch(host, ctx, id, t->dir, true, std::move(text), static_cast<const Session&>(msg));
    }
    // A message taken while the turn runs waits inside the agent until the
    // turn ends or the agent says it read it in.
    if (busy) t->hold(msg.turn, false);
    t->setBusy(true);
    host.setState(id, State{.state = "working"});
    return;
  }
  std::optional<std::string> folder = host.allowed(msg.folder);
  if (!folder) {
    return fail(host, id,
                fmt::format(fmt::runtime(kNotAllowedAnyMore), msg.folder, o_.Name, folderHelp(msg.folder)));
  }
  host.setState(id, State{.state = "working", .account = msg.provider == "claude" ? msg.account : ""});
  std::string text = attachText(ctx, *folder, msg.attachments, msg.text);
  launch(host, ctx, id, *folder, msg.resume, std::move(text), static_cast<const Session&>(msg));
}

// A configured agent wins over the provider table. For an ACP provider the factory is called anew
// each time, and null means that this machine cannot run the provider.
std::shared_ptr<agent::Runner> Turns::agentFor(const std::string& provider) const {
  auto it = o_.Agents.find(provider);
  if (it != o_.Agents.end()) return it->second;
  std::optional<link::ProviderEntry> entry = link::LookupProvider(provider);
  if (entry && entry->kind == "acp" && o_.Acp) return o_.Acp(*entry, o_.Tools);
  return nullptr;
}

// The turn id travels with the text if there is one and the session can take it. Otherwise the
// plain Send is used and the agent does not learn the id.
Status Turns::sendTurn(const Context& ctx, agent::Session& sess, const std::string& turn,
                       const std::string& text) {
  agent::TurnSender* ts = sess.abilities().turn_sender;
  if (!turn.empty() && ts != nullptr) return ts->SendTurn(ctx, turn, text);
  return sess.Send(ctx, text);
}

// Runs the checks that can refuse, builds the start options, starts the agent, registers its
// Thread and sends the first text. Failures go to the host as a "failed" state and not to the
// caller, who can ask running() afterwards.
void Turns::launch(Host& host, const Context& ctx, const std::string& id, const std::string& dir, bool resume,
                   std::string text, Session s) {
  bool read_only = s.read_only;
  std::shared_ptr<agent::Runner> adapter = agentFor(s.provider);
  if (!adapter) return fail(host, id, fmt::format(fmt::runtime(kCannotRun), s.provider));
  if (s.guest && s.provider != "claude") return fail(host, id, std::string(kGuestClaudeOnly));
  std::optional<link::ProviderEntry> entry = link::LookupProvider(s.provider);
  if (read_only && !(entry && entry->read_only)) return fail(host, id, std::string(kReadOnlyProviders));
  if (!s.key_refusal.empty()) return fail(host, id, s.key_refusal);
  Program prog =
      o_.ProgramRecord ? o_.ProgramRecord->program(s.provider, s.account) : Program{.no_config_dir = true};
  // A resumed thread continues its own session; a new one may continue from another through
  // resume_from. If both are empty, the account's program is used without a look at where a
  // session belongs.
  std::string resumed_id = resume ? s.session_id : s.resume_from;
  if (o_.ProgramRecord && !resumed_id.empty() && prog.error.empty()) {
    prog = o_.ProgramRecord->resumeProgram(std::move(prog), s.provider, s.account, resumed_id);
  }
  if (!prog.error.empty()) return fail(host, id, prog.error);
  if (resume && o_.Moves) o_.Moves->prepareResume(ctx, id, s.provider, s.session_id);
  // Saved before the hub's runtime can replace it, because a read-only session goes back to this
  // binary below.
  const std::string configured_binary = prog.binary;
  if (s.runtime && !s.runtime->Empty()) {
    if (o_.ProgramRecord) {
      prog = o_.ProgramRecord->withRuntime(std::move(prog), s.provider, *s.runtime);
    } else {
      // Without a ProgramRecord, an empty binary keeps the configured one, while args and env are
      // replaced entirely, even by empty ones.
      if (!s.runtime->binary.empty()) prog.binary = s.runtime->binary;
      prog.args = s.runtime->args;
      prog.env = s.runtime->env;
    }
  }
  agent::StartOptions so;
  if (read_only) {
    // A read-only session runs the configured program as it is, whatever
    // runtime the hub chose.
    so.mode = "plan";
    prog.args.clear();
    prog.binary = configured_binary;
  } else {
    so.mode = s.mode;
  }

  // The environment: the runner's, the program's own entries on the
  // default login, then the thread's secrets the provider may receive.
  EnvList env = o_.Env.empty() ? Environ() : o_.Env;
  if (prog.no_config_dir) {
    // On the default login, folders inherited from the runner's environment would point the agent
    // at another login, so they are removed first. The program's own entries come after and can
    // set them again.
    env = EnvWithout(env, {"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
    env = agent::WithExtraEnv(env, prog.env);
  }
  if (!s.guest && s.mcp && !s.mcp->token.empty() && o_.AgentGitEnv)
    env = o_.AgentGitEnv(std::move(env), s.mcp->token);
  // A separate copy, because the guest's additions below serve the readiness check and the deny
  // list and must not leak into env.
  EnvList claude_env = env;
  if (s.guest) {
    // Git runs without hooks or credentials in the guest's folder, and only
    // a Claude Code that holds the session to reading may run it.
    if (o_.MarkGuest) o_.MarkGuest(dir);
    if (!prog.config_dir.empty())
      claude_env = agent::WithExtraEnv(claude_env, {{"CLAUDE_CONFIG_DIR", prog.config_dir}});
    claude_env = agent::WithExtraEnv(claude_env, prog.env);
    if (!GuestClaudeReady(ctx, prog.binary, claude_env, *o_.Now))
      return fail(host, id, std::string(kGuestClaudeOld));
  }
  std::optional<AgentContext> kept;
  {
    MutexLock lock(mu_);
    auto it = contexts_.find(id);
    // Copied under the lock so that the rest of the launch, including the slow start of the agent,
    // runs without mu_.
    if (it != contexts_.end()) kept = it->second;
  }
  if (!s.guest && kept && !kept->env.empty()) {
    terminal::SecretsGiven given = terminal::WithSecrets(env, s.provider, kept->env);
    env = std::move(given.env);
    if (!given.note.empty()) progress(host, id, given.note);
  }

  so.guest = s.guest && s.provider == "claude";
  so.dir = dir;
  so.session_id = s.session_id;
  so.resume = resume;
  so.resume_from = s.resume_from;
  so.resume_at = s.resume_at;
  so.model = s.model;
  so.effort = s.effort;
  so.config_dir = prog.config_dir;
  so.binary = prog.binary;
  so.auto_compact = normalised(s.auto_compact);
  so.fallback_model = s.fallback_model;
  so.extra_args = s.guest ? std::vector<std::string>{} : prog.args;
  so.read_only = read_only;
  so.extra_env = withModelKeys(read_only ? std::map<std::string, std::string>{} : prog.env, s, host.log());
  // The callback refers to host and this without owning them, so both must outlive the agent's use
  // of it.
  so.progress = [this, &host, id](const std::string& line) { progress(host, id, line); };
  if (s.provider == "claude") {
    std::string config =
        prog.config_dir.empty() ? agent::envValue(env, "CLAUDE_CONFIG_DIR") : prog.config_dir;
    host.log().Info("runner: starting the agent",
                    {{"thread", id},
                     {"account", s.account},
                     {"config_dir", config.empty() ? "(none: ~/.claude)" : config},
                     {"resume", resume ? "true" : "false"}});
  }

  bool takes_mcp = entry && entry->takes_mcp;
  std::optional<ProjectSession> project = o_.State ? o_.State->project(id) : std::nullopt;
  prompt::ProjectFolders folders;
  prompt::Briefing b;
  if (project) {
    folders = prompt::ProjectFolders{project->add_dirs, project->folders,
                                     project->repos.value_or(std::map<std::string, std::string>{})};
    b.project_name = project->name;
    b.project_key = project->key;
    b.worktree = project->worktree;
    b.folders = prompt::FolderList(folders);
    if (!read_only) prompt::DropOldNotes(prompt::NotesDirs(dir));
  }
  b.device = o_.Name;
  b.folder = dir;
  b.tools = s.mcp && !s.mcp->url.empty() && takes_mcp;
  b.hub_text = s.append_system_prompt;
  b.read_only = read_only;
  std::string briefing = b.Text();

  // The grants are given back exactly once, by whoever ends the launch:
  // a failed start here, or the pump's worker later.
  auto held = std::make_shared<McpGrants>();
  // A guest or read-only session gets neither the extra grants nor the person's own servers; the
  // hub's own MCP entry in s.mcp is still passed on.
  bool extras = takes_mcp && !s.guest && !read_only;
  if (extras && o_.ExtraMCP) *held = o_.ExtraMCP(id, s.person);
  const McpGrants& grants = *held;
  // The grants are shared through held, and the function is cleared after its first call, so a
  // second call from any copy of this closure does nothing.
  auto release = [held] {
    if (held->release) held->release();
    held->release = nullptr;
  };
  std::map<std::string, RawJson> servers = extras ? s.mcp_servers : std::map<std::string, RawJson>{};
  const mcp::Lookup fill = mcpVars(kept, o_.Env.empty() ? Environ() : o_.Env);
  if (s.provider == "claude" && s.guest) {
    so.guest_deny =
        GuestDeny(dir, cloneRoot(), GuestConfigDirs(prog.config_dir, env, claude_env), o_.StatePath);
    so.append_system_prompt = briefing;
    so.mcp_config = mcpConfig(s.mcp, {}, {}, fill);
    so.extra_args.clear();
  } else if (s.provider == "claude") {
    so.add_dirs = prompt::ClaudeDirs(dir, folders);
    if (!so.add_dirs.empty() && !read_only) {
      // Claude Code reads CLAUDE.md files in added folders when this variable is set. A read-only
      // session goes without it.
      env = agent::WithExtraEnv(env, {{"CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD", "1"}});
    }
    so.append_system_prompt = briefing;
    so.mcp_config = mcpConfig(s.mcp, grants.servers, servers, fill);
    if (!servers.empty()) {
      // With the person's servers the configuration goes to a private file.
      so.mcp_config = mcpConfigFile(id, so.mcp_config, mcpConfig(s.mcp, grants.servers, {}, fill),
                                    [this, &host, id](const std::string& line) { progress(host, id, line); });
    }
  } else if (entry && entry->kind == "acp") {
    so.mcp_config = mcpConfig(s.mcp, grants.servers, servers, fill);
  } else if (s.provider == "gemini") {
    so.mcp_config = mcpConfig(s.mcp, grants.servers, servers, fill);
    so.add_dirs = folders.add_dirs;
  } else if (s.provider == "antigravity") {
    so.mcp_config = mcpConfig(s.mcp, grants.servers, servers, fill);
    so.add_dirs = folders.add_dirs;
    so.append_system_prompt = briefing;
  }
  // Has to stay below the provider branches, since the Claude branch can still add to env.
  so.env = env;
  // Providers with no system prompt set above get the briefing in front of their first message. A
  // resumed conversation is left without it, and so is a text such as "/compact", which must begin
  // with its slash to work as a command.
  if (s.provider != "claude" && s.provider != "antigravity" && !briefing.empty() && !resume &&
      !trim(text).starts_with("/")) {
    text = briefing + "\n\n" + text;
  }

  Result<std::unique_ptr<agent::Session>> started = adapter->Start(ctx, so);
  if (!started) {
    release();
    return fail(host, id, fmt::format(fmt::runtime(kCouldNotStart), started.error().message()));
  }
  // The fields set here without the lock are read elsewhere without it as well. That works because
  // they are written before the Thread is shared, so they must not change afterwards.
  auto t = std::make_shared<Thread>();
  t->id = id;
  t->dir = dir;
  t->sess = std::shared_ptr<agent::Session>(std::move(*started));
  t->auto_compact = so.auto_compact;
  t->fallback = s.fallback_model;
  t->read_only = read_only;
  t->resumed = resume;
  t->session = s;
  t->sent_text = text;
  {
    MutexLock lock(t->mu);
    t->mode = so.mode;
    t->model = s.model;
    t->effort = s.effort;
    // Set before the thread can be found by others, so a message that arrives during the launch
    // sees a working agent and not an idle one.
    t->busy = true;
  }
  int pid = 0;
  // Stays 0 when the session offers no process id; then nothing is recorded, and nothing is
  // cleared at the end.
  if (agent::PIDer* p = t->sess->abilities().pider) pid = p->PID();
  if (pid > 0 && o_.State) o_.State->setAgent(id, pid, true);

  auto finish = std::make_shared<std::function<void()>>(release);
  if (host.stopped()) {
    // The runner is stopping: the agent is ended and nothing is reported.
    Status drained = pumps_.spawn(
        [this, self = shared_from_this(), &host, t, pid, finish] {
          std::shared_ptr<agent::EventQueue> events = t->sess->Events();
          (void)t->sess->Close();
          // Events are read and thrown away until the stream ends, so the record and the grants
          // are released after the agent has finished. This thread is not entered in threads_.
          while (events && events->Pop(Context::Background())) {
          }
          if (pid > 0 && o_.State) o_.State->clearAgent(t->id, pid);
          (*finish)();
        },
        host.waker());
    if (!drained) {
      (void)t->sess->Close();
      release();
    }
    return;
  }
  {
    MutexLock lock(mu_);
    // Registered before the pump and the first message, so a stop or interrupt can already find
    // the agent. It replaces the entry of an earlier agent of the same thread.
    threads_[id] = t;
    ++running_pumps_;
  }
  Status pumping = pumps_.spawn(
      [this, self = shared_from_this(), &host, t, pid, finish] {
        pump(host, t);
        if (pid > 0 && o_.State) o_.State->clearAgent(t->id, pid);
        (*finish)();
        {
          MutexLock lock(mu_);
          --running_pumps_;
        }
      },
      host.waker());
  if (!pumping) {
    {
      MutexLock lock(mu_);
      --running_pumps_;
      auto it = threads_.find(id);
      // Erased just if the entry is still this Thread, because another launch may have put its own
      // there since the lock was released.
      if (it != threads_.end() && it->second == t) threads_.erase(it);
    }
    t->stop();
    release();
    return fail(host, id, fmt::format(fmt::runtime(kCouldNotStart), pumping.error().message()));
  }
  // Comes before the text is sent, so the turn's starting point is requested before the agent has
  // anything to work on.
  turnBegins(ctx, id, dir, s.turn);
  // The grants are not released here: from this point on they belong to the pump's worker, which
  // gives them back when the agent ends.
  if (!sendTurn(ctx, *t->sess, s.turn, text)) fail(host, id, std::string(kNoFirstMessage));
}

void Turns::turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                       const std::string& turn) {
  TurnThread thread{.id = thread_id};
  // A folder outside any git checkout has nothing to keep.
  if (!dir.empty() && git::repoTop(ctx, dir)) thread.repos[""] = dir;
  thread.set_baselines = [this, thread_id](std::map<std::string, std::string> trees) {
    // The callback takes mu_ itself, so whoever calls it must not hold that lock. Each turn
    // replaces the thread's whole map, so no tree of an earlier turn remains.
    MutexLock lock(mu_);
    baselines_[thread_id] = std::move(trees);
  };
  runner::turnBegins(ctx, thread, turn,
                     TurnDeps{.begin = o_.BeginPoints, .log = o_.Log, .workers = o_.PointWriters.get()});
}

// No value means either that the thread has no baselines yet or that this repository is not among
// them; the caller cannot tell the two apart.
std::optional<std::string> Turns::turnBase(const std::string& thread_id, const std::string& repo) {
  MutexLock lock(mu_);
  auto t = baselines_.find(thread_id);
  if (t == baselines_.end()) return std::nullopt;
  auto r = t->second.find(repo);
  if (r == t->second.end()) return std::nullopt;
  return r->second;
}

// Puts a message into the turn that is running now. Each outcome is answered under the frame's id
// except the last: when it is unknown whether the agent has the message, there is just a log
// entry.
void Turns::steer(Host& host, const Context& ctx, const Frame& f) {
  const std::string& id = f.thread_id;
  auto refuse = [&](std::string_view text) { host.respond(f.id, id, Response{.error = std::string(text)}); };
  auto answer = [&](const Steered& s) { host.respond(f.id, id, Response{.data = RawJson{EncodeJson(s)}}); };
  std::optional<SteerRequest> r = readData<SteerRequest>(f);
  if (!r || !r->steer || r->steer->id.empty() || r->steer->text.empty()) return refuse(kUnreadable);
  const SteerMessage& m = *r->steer;
  ThreadPtr t = running(id);
  if (!t) return refuse(kNoTurnToSteer);
  if (t->session.company && host.notLent() && !host.stopped()) return refuse(kNotLent);
  agent::SessionAbilities can = t->sess->abilities();
  std::shared_ptr<agent::Runner> adapter = agentFor(t->session.provider);
  agent::SteerRunner* kind = adapter ? adapter->abilities().steer_runner : nullptr;
  // Both sides must agree: the live session needs a steerer, and the provider's runner must say
  // that it steers.
  if (!can.steerer || !kind || !kind->Steers()) return refuse(kNoSteering);
  if (!host.allowed(t->dir)) {
    return refuse(fmt::format(fmt::runtime(kSteerNotAllowed), t->dir, o_.Name, folderHelp(t->dir)));
  }
  std::string text = attachText(ctx, t->dir, m.attachments, m.text);
  Status st = [&] {
    ScopedContext limit(WithTimeout(agent::WithTyped(ctx), kSteerTime, *o_.Now));
    return can.steerer->Steer(limit, m.id, text);
  }();
  if (st) {
    t->hold(m.id, true);
    return answer(Steered{"taken", can.tool_steerer && can.tool_steerer->SteerWaits(m.id)});
  }
  if (Is(st.error(), agent::kErrNoTurn)) {
    // The agent may have ended its turn a moment before the Thread is marked idle. "no_turn" is
    // answered once that has happened, so a message sent in reply does not meet a busy thread; if
    // it is still busy after five seconds, the hub is asked to try later.
    if (turnEnds(t, kSteerTurnEnds)) return answer(Steered{"no_turn"});
    return refuse(kSteerLater);
  }
  if (Is(st.error(), agent::kErrTurnClosed)) {
    host.log().Info("runner: the agent cannot be steered now", {{"thread", id}, {"err", st.error()}});
    return refuse(kSteerLater);
  }
  // The agent may or may not have the message: any answer could mislead.
  host.log().Warn("runner: it is not known whether the agent got a steered message",
                  {{"thread", id}, {"err", st.error()}});
}

// Polls every 5 ms, and an agent that has ended counts as a turn that has ended. The state is
// checked before the time, so an idle thread gives true even with a wait of zero.
bool Turns::turnEnds(const ThreadPtr& t, Duration wait) {
  MonoTime t0 = o_.Now->Now();
  while (t->isBusy() && !t->done.Closed()) {
    if (o_.Now->Since(t0) >= wait) return false;
    (void)o_.Now->Sleep(Context::Background(), milliseconds(5));
  }
  return true;
}

Response Turns::putSecret(const Frame& f) {
  std::optional<SecretRequest> req = readData<SecretRequest>(f);
  // The name is checked before anything is stored because it becomes a file name below.
  if (!req || !req->secret || !link::ValidSecretName(req->secret->name)) {
    return Response{.error = "The secret could not be read."};
  }
  const SecretValue& sv = *req->secret;
  {
    MutexLock lock(mu_);
    // The value is kept for the thread's next launch; the environment of an agent already running
    // does not change. A secret of the same name is overwritten.
    std::optional<AgentContext>& kept = contexts_[f.thread_id];
    AgentContext next = kept.value_or(AgentContext{});
    next.env[sv.name] = sv.value;
    kept = std::move(next);
  }
  SecretPut put;
  if (Result<std::string> dir = ensureSecretsDir(f.thread_id);
      dir && writeSecretFile(*dir, sv.name, sv.value)) {
    // Set just when the file was written. If that fails the request is still answered, with an
    // empty path, and the value stays in contexts_.
    put.path = *dir + "/" + sv.name;
  }
  return Answer(put);
}

// Reads the map and not running(), so the answer still holds for an agent that has ended but whose
// entry remains. A thread without an entry counts as not read-only.
bool Turns::readOnly(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = threads_.find(thread_id);
  return it != threads_.end() && it->second->read_only;
}

std::map<std::string, std::string> Turns::repoDirs(const std::string& thread_id) {
  // A running thread's repositories are those its project session records.
  if (!running(thread_id) || !o_.State) return {};
  std::optional<ProjectSession> p = o_.State->project(thread_id);
  if (!p || !p->repos) return {};
  return *p->repos;
}

Response Turns::steerNow(const Context& ctx, const std::string& thread_id, const std::string& id) {
  ThreadPtr t = running(thread_id);
  agent::ToolSteerer* now = t ? t->sess->abilities().tool_steerer : nullptr;
  if (!now) return Response{.error = std::string(kSteerRead)};
  Status st = now->SteerNow(ctx, id);
  if (st) return Answer(link::Empty{});
  // A steered message that is already gone is an expected outcome and is not logged. The caller
  // gets the same answer either way.
  if (!Is(st.error(), agent::kErrSteerGone)) {
    o_.Log->Warn("runner: a command could not be stopped for a steered message",
                 {{"thread", thread_id}, {"err", st.error()}});
  }
  return Response{.error = std::string(kSteerRead)};
}

Response Turns::stopTask(const Context& ctx, const std::string& thread_id, const std::string& task_id) {
  ThreadPtr t = running(thread_id);
  if (!t || !t->sess || t->done.Closed())
    return Response{.error = "The agent is not running, so nothing of it runs in the background."};
  agent::TaskStopper* stopper = t->sess->abilities().task_stopper;
  if (!stopper || task_id.empty()) {
    return Response{.error = "This agent cannot stop one of its tasks by itself. Ask it to in a message."};
  }
  ScopedContext limit(WithTimeout(ctx, seconds(10), *o_.Now));
  Status st = stopper->StopTask(limit, task_id);
  if (!st) return Response{.error = "The task could not be stopped: " + st.error().message()};
  return Answer(link::Empty{});
}

std::vector<std::string> Turns::alive() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, t] : threads_) {
    if (!t->done.Closed()) out.push_back(id);
  }
  return out;
}

bool Turns::isAlive(const std::string& thread_id) { return running(thread_id) != nullptr; }

std::map<std::string, std::string> Turns::workDirs() {
  MutexLock lock(mu_);
  std::map<std::string, std::string> out;
  // Includes threads whose agent has ended, unlike alive(), which leaves them out.
  for (const auto& [id, t] : threads_) out[id] = t->dir;
  return out;
}

bool Turns::isBusy(const std::string& thread_id) {
  ThreadPtr t = running(thread_id);
  return t && !t->done.Closed() && t->isBusy();
}

// Waits up to ten seconds for the end, so a caller may be blocked that long. The thread's secrets,
// runtime and state stay for a later launch.
void Turns::stop(const std::string& thread_id) {
  ThreadPtr t;
  {
    MutexLock lock(mu_);
    auto it = threads_.find(thread_id);
    if (it != threads_.end()) t = it->second;
  }
  if (!t) return;
  t->stop();
  waitEnded(t, kRestartWait);
}

void Turns::stopAll() {
  std::vector<ThreadPtr> all;
  {
    MutexLock lock(mu_);
    // The pointers are copied so that the waits run without mu_, which the pump workers need when
    // they finish.
    for (const auto& [id, t] : threads_) all.push_back(t);
  }
  for (const ThreadPtr& t : all) t->stop();
  // Every agent has been asked to stop before the first wait, so they end side by side. Each wait
  // has its own limit, though: three agents that hang can take 3 x 10 = 30 seconds.
  for (const ThreadPtr& t : all) waitEnded(t, kRestartWait);
}

int Turns::pumps() { return pumps_.running(); }

// Returns a copy, so the caller may use it without the lock. It is empty for a thread without a
// kept context, as after stopThread().
link::Secrets Turns::secrets(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = contexts_.find(thread_id);
  if (it == contexts_.end() || !it->second) return {};
  return it->second->env;
}

std::optional<link::ProviderRuntime> Turns::threadRuntime(const std::string& thread_id) {
  MutexLock lock(mu_);
  auto it = runtimes_.find(thread_id);
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace varnel::runner
