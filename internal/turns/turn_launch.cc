// The launch of an agent through the agent contract: its program, its
// environment with the thread's secrets, its briefing and MCP servers,
// and the pump that then runs beside it.
#include <fmt/format.h>

#include "internal/agent/launch.h"
#include "internal/prompt/briefing.h"
#include "internal/terminal/actions.h"
#include "internal/turns/guest.h"
#include "internal/turns/turn_shared.h"
#include "internal/turns/turns.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kCannotRun = "This machine cannot run {}.";
constexpr std::string_view kGuestClaudeOnly =
    "Someone other than this agent's runner asked for this session, and only Claude can be held to reading only "
    "here.";
// The version stands here as plain text, apart from the check in GuestClaudeReady, so the two must
// be changed together. The guest test also searches for part of this wording.
constexpr std::string_view kGuestClaudeOld =
    "Someone other than this agent's runner asked for this session, and the Claude Code it would run on this device "
    "is older than 2.1.319 (or did not say its version), so it cannot be held to reading only. Update that Claude "
    "Code, then ask again.";
// The text names the providers, while launch goes by the read_only flag of the provider's entry; a
// provider that gains the flag needs its name here too.
constexpr std::string_view kReadOnlyProviders =
    "This session may only read, and only Claude Code and Codex can be kept to reading. Pick one of them.";
constexpr std::string_view kCouldNotStart = "The agent could not start: {}";
constexpr std::string_view kNoFirstMessage =
    "The agent stopped before it got the message. Send it again to restart it.";

}  // namespace

// A registered agent wins. Otherwise an entry of kind "acp" gets an adapter built by o_.Acp on
// each call, and anything else gives null, which launch reports with kCannotRun.
std::shared_ptr<agent::Runner> Turns::agentFor(const std::string& provider) const {
  auto it = o_.Agents.find(provider);
  if (it != o_.Agents.end()) return it->second;
  std::optional<link::ProviderEntry> entry = link::LookupProvider(provider);
  if (entry && entry->kind == "acp" && o_.Acp) return o_.Acp(*entry, o_.Tools);
  return nullptr;
}

// Starts one agent and sends it its first message. Refusals that need no process come first, then
// the program, environment and options are settled, and only then does the adapter start. After
// that the thread is registered, its pump spawned and the message sent. It takes mu_ itself for
// short spans, so a caller must not hold it. Most failures are reported through fail; a runner
// that is stopping reports nothing.
void Turns::launch(Host& host, const Context& ctx, const std::string& id, const std::string& dir, bool resume,
                   std::string text, Session s) {
  bool read_only = s.read_only;
  std::shared_ptr<agent::Runner> adapter = agentFor(s.provider);
  if (!adapter) return fail(host, id, fmt::format(fmt::runtime(kCannotRun), s.provider));
  if (s.guest && s.provider != "claude") return fail(host, id, std::string(kGuestClaudeOnly));
  std::optional<link::ProviderEntry> entry = link::LookupProvider(s.provider);
  // A provider without an entry is refused as well, since nothing says that it can be kept to
  // reading.
  if (read_only && !(entry && entry->read_only)) return fail(host, id, std::string(kReadOnlyProviders));
  if (!s.key_refusal.empty()) return fail(host, id, s.key_refusal);
  Program prog =
      o_.ProgramRecord ? o_.ProgramRecord->program(s.provider, s.account) : Program{.no_config_dir = true};
  // A resume continues the thread's own conversation, while a plain start may still take up an
  // older one through resume_from. Either id can decide the program, so a start with resume_from
  // "old" also goes through resumeProgram.
  std::string resumed_id = resume ? s.session_id : s.resume_from;
  if (o_.ProgramRecord && !resumed_id.empty() && prog.error.empty()) {
    prog = o_.ProgramRecord->resumeProgram(std::move(prog), s.provider, s.account, resumed_id);
  }
  if (!prog.error.empty()) return fail(host, id, prog.error);
  if (resume && o_.Chiefs) o_.Chiefs->prepareResume(ctx, id, dir, chiefTurnOf(s), prog);
  // Taken before the hub's runtime can replace the binary, because a read-only session goes back
  // to it below.
  const std::string configured_binary = prog.binary;
  if (s.runtime && !s.runtime->Empty()) {
    if (o_.ProgramRecord) {
      prog = o_.ProgramRecord->withRuntime(std::move(prog), s.provider, *s.runtime);
    } else {
      // Without a record, an empty runtime binary keeps the configured one, but the arguments and
      // environment are replaced whole, even by empty ones.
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
  // The inherited folders are removed before the program's own entries are added. In the other
  // order, an entry that sets one of these two variables would be lost again.
  if (prog.no_config_dir) {
    env = EnvWithout(env, {"CLAUDE_CONFIG_DIR", "CODEX_HOME"});
    env = agent::WithExtraEnv(env, prog.env);
  }
  if (!s.guest && s.mcp && !s.mcp->token.empty() && o_.AgentGitEnv)
    env = o_.AgentGitEnv(std::move(env), s.mcp->token);
  // A separate copy for the version check and the guest's denied folders. The agent itself gets
  // env, with the program's folder and entries passed apart in config_dir and extra_env.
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
    // The kept context is copied under the lock, so adding the secrets and reporting progress
    // below run without holding mu_.
    MutexLock lock(mu_);
    auto it = contexts_.find(id);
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
  // A read-only session loses the program's own entries here, but withModelKeys still runs on the
  // empty map.
  so.extra_env = withModelKeys(read_only ? std::map<std::string, std::string>{} : prog.env, s, host.log());
  // Holds this and host by plain pointer and reference, so both must outlive every call the agent
  // makes to it.
  so.progress = [this, &host, id](const std::string& line) { progress(host, id, line); };
  if (s.provider == "claude") {
    // Worked out for the log line only; the agent gets prog.config_dir as it is, even when empty.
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
  // True only when the hub gave an endpoint and the provider can use it, so the briefing does not
  // speak of tools the agent cannot reach.
  b.tools = s.mcp && !s.mcp->url.empty() && takes_mcp;
  b.hub_text = s.append_system_prompt;
  b.read_only = read_only;
  std::string briefing = b.Text();

  // The grants are given back exactly once, by whoever ends the launch:
  // a failed start here, or the pump's worker later.
  auto held = std::make_shared<McpGrants>();
  // Guests and read-only sessions get neither the grants nor the person's own servers.
  bool extras = takes_mcp && !s.guest && !read_only;
  if (extras && o_.ExtraMCP) *held = o_.ExtraMCP(id, s.person);
  const McpGrants& grants = *held;
  // Each copy of this function shares the same held grants. Clearing the callback after the first
  // call makes a later call do nothing.
  auto release = [held] {
    if (held->release) held->release();
    held->release = nullptr;
  };
  std::map<std::string, RawJson> servers = extras ? s.mcp_servers : std::map<std::string, RawJson>{};
  const mcp::Lookup fill = mcpVars(kept, o_.Env.empty() ? Environ() : o_.Env);
  if (s.provider == "claude" && s.guest) {
    so.guest_deny =
        GuestDeny(dir, host.cloneRoot(), GuestConfigDirs(prog.config_dir, env, claude_env), o_.StatePath);
    so.append_system_prompt = briefing;
    // The two empty maps leave the hub's endpoint as the only server a guest can have.
    so.mcp_config = mcpConfig(s.mcp, {}, {}, fill);
    so.extra_args.clear();
  } else if (s.provider == "claude") {
    so.add_dirs = prompt::ClaudeDirs(dir, folders);
    if (!so.add_dirs.empty() && !read_only) {
      // Must happen before env is copied into so.env below, or the agent would not see the
      // variable.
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
  so.env = env;
  // Providers without a system prompt option here get the briefing in front of the first message:
  // "fix it" becomes the briefing, a blank line and "fix it". A text such as " /compact" stays as
  // it is, since a command must open the message, and so does the text of a resumed conversation.
  if (s.provider != "claude" && s.provider != "antigravity" && !briefing.empty() && !resume &&
      !trim(text).starts_with("/")) {
    text = briefing + "\n\n" + text;
  }

  Result<std::unique_ptr<agent::Session>> started = adapter->Start(ctx, so);
  if (!started) {
    release();
    return fail(host, id, fmt::format(fmt::runtime(kCouldNotStart), started.error().message()));
  }
  auto t = std::make_shared<Thread>();
  t->id = id;
  t->dir = dir;
  // Shared from here on, because the pump's worker uses the session beside this method.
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
    // Set before the thread is registered, so whoever finds it in threads_ sees it busy with its
    // first message.
    t->busy = true;
  }
  int pid = 0;
  // A session without this ability leaves pid at 0, and then no process is recorded or cleared.
  if (agent::PIDer* p = t->sess->abilities().pider) pid = p->PID();
  if (pid > 0 && o_.State) o_.State->setAgent(id, pid, true);

  auto finish = std::make_shared<std::function<void()>>(release);
  // The stop may have come while the agent was starting. The thread is not put into threads_, so
  // this branch must see to the session's end itself.
  if (host.stopped()) {
    // The runner is stopping: the agent is ended and nothing is reported.
    Status drained = pumps_.spawn(
        [this, self = shared_from_this(), &host, t, pid, finish] {
          // The queue is taken before Close and read until Pop gives nothing more. Only then are
          // the process record and the grants let go.
          std::shared_ptr<agent::EventQueue> events = t->sess->Events();
          (void)t->sess->Close();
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
    // Registered and counted before the spawn, because the pump may run, and even end, before
    // spawn returns.
    MutexLock lock(mu_);
    threads_[id] = t;
    ++running_pumps_;
  }
  Status pumping = pumps_.spawn(
      [this, self = shared_from_this(), &host, t, pid, finish] { runPump(host, t, pid, finish); },
      host.waker());
  if (!pumping) {
    {
      MutexLock lock(mu_);
      --running_pumps_;
      // The lock was free during the spawn, so another launch may have replaced the entry; only
      // this launch's own thread is erased.
      auto it = threads_.find(id);
      if (it != threads_.end() && it->second == t) threads_.erase(it);
    }
    t->stop();
    release();
    return fail(host, id, fmt::format(fmt::runtime(kCouldNotStart), pumping.error().message()));
  }
  // Comes before the send, so that what is kept at the turn's beginning, such as a restore point,
  // shows the folder before the agent edits it.
  turnBegins(ctx, id, dir, s.turn);
  if (!sendTurn(ctx, *t->sess, s.turn, text)) {
    // An agent that refuses its first message has most often ended already:
    // its pump then tells why, and that one failure is the thread's.
    waitEnded(t, kResendWait);
    // Speaks up only when the pump noted no failure within kResendWait; otherwise the thread would
    // get two.
    if (!t->failedAtEnd()) fail(host, id, std::string(kNoFirstMessage));
  }
}

}  // namespace varnel::runner
