/*
 * Collects the actions a session offers, from the action file in each of its repos and from the
 * project settings, and runs them in the session's terminal. A run on request is typed into the
 * live shell, or starts a terminal when there is none. Setup actions run one after another on a
 * background task, and a latch tells the caller when the ones worth waiting for are over.
 * WithSecrets stands apart and adds a provider's secrets to an environment.
 */
#include "internal/terminal/actions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/format.h"

namespace varnel::terminal {
namespace {

// These templates go through fmt::runtime, so the compiler does not check their placeholders
// against the arguments. kNoRepo takes the action's name first, then the repo.
constexpr std::string_view kNotAllowedAny = "{}'s folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kNoRepo = "{} runs in {}, which this session does not have.";
constexpr std::string_view kNoAction = "This session has no action {}.";
constexpr std::string_view kUnreadable = "{} could not be read.";
constexpr std::string_view kShadowed = "Not given to this session, because this device sets them itself: {}.";

// Single quotes for a shell, each quote inside written as '\''.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// The && keeps the command from running in the wrong folder when cd fails, and the newline submits
// the line. Only the folder is quoted, as the command is shell text itself.
std::string TypedLine(const std::string& shell_dir, const std::string& dir, const std::string& command) {
  if (dir != shell_dir) return "cd " + shellQuote(dir) + " && " + command + "\n";
  return command + "\n";
}

std::vector<SessionRepo> Actions::sessionRepos(const std::string& thread_id, const std::string& dir) {
  std::optional<std::map<std::string, std::string>> repos = terms_->host().repos(thread_id);
  // The empty name marks a session without named repos: its actions stay untagged, and actionDir
  // then resolves them to dir.
  if (!repos || repos->empty()) return {{"", dir}};
  std::vector<SessionRepo> out;
  for (const auto& [name, folder] : *repos) out.push_back({name, folder});  // a map is in byte order
  return out;
}

ActionList Actions::sessionActions(const std::string& thread_id, const std::string& dir,
                                   const std::vector<link::Action>& project) {
  ActionList out;
  std::vector<link::Action> from_repos;
  for (const SessionRepo& repo : sessionRepos(thread_id, dir)) {
    const std::string label =
        repo.name.empty() ? std::string(link::kActionFile) : repo.name + "/" + std::string(link::kActionFile);
    const std::string path = repo.dir + "/" + std::string(link::kActionFile);
    struct stat st;
    // Just a missing file is passed over in silence. Any other stat error goes on to ReadFile,
    // whose failure is listed as a problem.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;  // no file, no problem
    Result<std::string> data = ReadFile(path);
    if (!data) {
      out.problems.push_back(fmt::format(fmt::runtime(kUnreadable), label));
      continue;
    }
    Result<link::ParsedActions> parsed = link::ParseActions(*data);
    if (!parsed) {
      out.problems.push_back(label + ": " + parsed.error().message());
      continue;
    }
    for (const std::string& p : parsed->problems) out.problems.push_back(label + ": " + p);
    for (link::Action& a : parsed->actions) {
      // A repo named in the file wins; otherwise the action is tied to the repo it came from, so
      // that actionDir finds its folder.
      if (a.repo.empty()) a.repo = repo.name;
      from_repos.push_back(std::move(a));
    }
  }
  std::vector<link::Action> clean;
  for (const link::Action& a : project) {
    // A bad project action is reported and left out, and the others still count.
    Result<link::Action> c = link::Clean(a);
    if (!c) {
      out.problems.push_back("Project settings: " + c.error().message());
      continue;
    }
    clean.push_back(std::move(*c));
  }
  out.actions = link::MergeActions(from_repos, clean);
  return out;
}

// An untagged action runs in dir. A tagged one needs its repo in the session and the host's
// consent, and gets the path that allowed() returns. If the session has no repos at all, the tag
// is ignored and dir is used.
Result<std::string> Actions::actionDir(const std::string& thread_id, const std::string& dir,
                                       const link::Action& action) {
  if (action.repo.empty()) return dir;
  std::optional<std::map<std::string, std::string>> repos = terms_->host().repos(thread_id);
  if (repos) {
    if (auto it = repos->find(action.repo); it != repos->end()) {
      std::optional<std::string> real = terms_->host().allowed(it->second);
      if (!real) return Failf(fmt::runtime(kNotAllowedAny), action.repo);
      return *real;
    }
    if (!repos->empty()) return Failf(fmt::runtime(kNoRepo), action.name, action.repo);
  }
  return dir;
}

// Success means the command was started or its line queued, not that it finished or exited with 0.
Status Actions::runAction(const std::string& thread_id, const std::string& dir, const link::Action& action) {
  const std::string folder = TRY(actionDir(thread_id, dir, action));
  std::shared_ptr<Shell> shell = terms_->live(thread_id);
  if (!shell) {
    Result<std::shared_ptr<Shell>> started = terms_->runInTerminal(thread_id, folder, action);
    if (!started) return Fail(started.error());
    return OkStatus();
  }
  // An action's own command leads its terminal's group, so it never reads
  // as busy: typing into it would feed that command's input.
  Foregrounder* fg = shell->proc->abilities().foreground;
  // fg may be null, and then a shell not started for an action counts as free.
  if (shell->action || (fg && fg->busy())) return Failf("{}", kTerminalBusy);
  std::string line;
  if (ActionLiner* liner = shell->proc->abilities().liner) {
    line = liner->actionLine(folder, action.command);
  } else {
    line = TypedLine(shell->dir, folder, action.command);
  }
  if (!shell->in.TryPush(std::move(line))) return Failf("{}", kTerminalBusy);
  return OkStatus();
}

ActionList Actions::list(const std::string& thread_id, const std::string& dir,
                         const std::vector<link::Action>& project) {
  return sessionActions(thread_id, dir, project);
}

// The list is built anew on each call, so the id is looked up in the action files as they are now.
Result<ActionRun> Actions::run(const std::string& thread_id, const std::string& dir,
                               const std::string& action_id, const std::vector<link::Action>& project) {
  ActionList all = sessionActions(thread_id, dir, project);
  auto it = std::find_if(all.actions.begin(), all.actions.end(),
                         [&](const link::Action& a) { return a.id == action_id; });
  if (it == all.actions.end()) return Failf(fmt::runtime(kNoAction), Quote(action_id));
  TRY(runAction(thread_id, dir, *it));
  return ActionRun{.action = *it};
}

// The returned latch closes after the last action marked wait. With A, B (wait) and C on create,
// last_wait is 1: the latch closes once B is over, while C still runs. Without a waiting action it
// is closed before the return.
std::shared_ptr<Latch> Actions::setup(const std::string& thread_id, const std::string& dir,
                                      const std::vector<link::Action>& project) {
  auto signal = std::make_shared<Latch>();
  ActionList all = sessionActions(thread_id, dir, project);
  for (const std::string& p : all.problems) terms_->host().progress(thread_id, p);
  std::vector<link::Action> create;
  int last_wait = -1;
  for (const link::Action& a : all.actions) {
    if (a.on != link::kOnCreate) continue;
    // Taken before push_back, so the size is the index this action is about to get.
    if (a.wait) last_wait = static_cast<int>(create.size());
    create.push_back(a);
  }
  if (create.empty() || last_wait < 0) signal->Close();
  if (create.empty()) return signal;
  // The lists are copied into the task because it outlasts this call; this is captured as a bare
  // pointer, so the Actions object must outlive the task.
  Status started = tasks_.Start([this, thread_id, dir, create, last_wait, signal] {
    for (int i = 0; i < static_cast<int>(create.size()); ++i) {
      setupOne(thread_id, dir, create[static_cast<size_t>(i)]);
      // Reached after a failed action too, since setupOne reports failures as progress and
      // returns; a caller is not left waiting.
      if (i == last_wait) signal->Close();
    }
  });
  if (!started) {
    // No task to run them: the agent is not held back by actions that
    // never run.
    terms_->host().progress(thread_id, "Setup: " + started.error().message());
    signal->Close();
  }
  return signal;
}

void Actions::setupOne(const std::string& thread_id, const std::string& dir, const link::Action& action) {
  Host& host = terms_->host();
  Result<std::string> folder = actionDir(thread_id, dir, action);
  if (!folder) {
    host.progress(thread_id, "Setup: " + folder.error().message());
    return;
  }
  host.progress(thread_id, fmt::format("Setup: {} ({})…", action.name, action.command));
  const MonoTime began = terms_->clock().Now();
  Result<std::shared_ptr<Shell>> shell = terms_->runInTerminal(thread_id, *folder, action);
  if (!shell) {
    host.progress(thread_id,
                  fmt::format("Setup: {} could not run: {}", action.name, shell.error().message()));
    return;
  }
  // Blocks until the action ends, which is what keeps setup actions in order.
  const int code = terms_->waitAction(*shell);
  const auto took = std::chrono::round<seconds>(terms_->clock().Since(began));
  const std::string time = FormatDuration(took);
  if (code != 0) {
    host.progress(thread_id, fmt::format("Setup: {} failed (exit {}) after {}. Open the terminal to see why.",
                                         action.name, code, time));
  } else {
    host.progress(thread_id, fmt::format("Setup: {} done in {}.", action.name, time));
  }
}

// With no secrets for the provider, env comes back unchanged with an empty note. Otherwise the
// note names the secrets that env already sets itself, which is checked against env as it was
// passed in.
SecretsGiven WithSecrets(const EnvList& env, const std::string& provider, const link::Secrets& secrets) {
  std::optional<link::Secrets> given = link::AgentSecretsFor(provider, secrets);
  if (!given) return {env, ""};
  SecretsGiven out;
  std::vector<std::string> shadowed = link::ShadowedSecrets(env, *given);
  if (!shadowed.empty()) out.note = fmt::format(fmt::runtime(kShadowed), fmt::join(shadowed, ", "));
  out.env = link::SecretEnv(env, *given);
  return out;
}

}  // namespace varnel::terminal
