/*
 * Answers a rewind or its preview in one pass that reads first and writes last. The request is
 * decoded, the thread's repositories are resolved to allowed folders, and each is compared with
 * one git ref, named by a turn or by an earlier save. A preview stops there. A real rewind goes on
 * to refuse missing points and a busy agent, stops an idle one, puts back repository after
 * repository under its checkout lock, and last looks up where the conversation continues.
 */
#include "internal/gitwork/git_rewind.h"

#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/contract.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/git/points.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_work.h"
#include "internal/link/request.h"

namespace varnel::runner {

namespace {

// How long a request waits for restore points of its thread that are still being written; after
// that it is refused with kStillWritten.
constexpr Duration kPointsWait = seconds(30);
// One deadline shared by all repositories of a request, not one for each. It starts after the wait
// for points and the folder lookup.
constexpr Duration kGitLimit = seconds(30);
constexpr std::string_view kSayWhat = "Say what to rewind to.";
constexpr std::string_view kStillWritten =
    "This turn's restore point is still being written. Try again in a moment.";
constexpr std::string_view kPointFailed =
    "This turn has no restore point in {}: it could not be kept when the turn began, so nothing was put back.";
constexpr std::string_view kProjectFolders =
    "This session's folders are not ones Varnel may use on this machine any more.";
constexpr std::string_view kThreadFolder =
    "This thread's folder is not one Varnel may use on this machine any more.";
constexpr std::string_view kUnread = "What changed in {} could not be read: {}";
constexpr std::string_view kNowhere =
    "This turn's restore point is not on this machine, so its files cannot be put back.";
constexpr std::string_view kMissingIn =
    "There is no restore point for this in {}, so nothing was put back: the session's repositories would no "
    "longer match.";
constexpr std::string_view kWorking = "The agent is working. Stop it or wait until it is idle, then rewind.";
constexpr std::string_view kNotRewound = "{} could not be rewound: {}";

Response refuse(std::string text) { return Response{.error = std::move(text)}; }

// A repository as people read it: its name, or for the thread's own folder
// the last element of that folder.
std::string label(const std::string& name, const std::string& folder) {
  return name.empty() ? git::lastElement(folder) : name;
}

// The repositories of the thread, by name, at their real paths.
Result<std::map<std::string, std::string>> copiesOf(GitWork& r, const std::string& thread_id,
                                                    const std::string& work_dir) {
  // The stored repositories of a project win over work_dir, which is then ignored. One folder that
  // is no longer allowed fails the whole call, so a project is never rewound in part for that
  // reason. The map sorts by name, which sets the order of the answer and of the putting back.
  std::map<std::string, std::string> out;
  const std::shared_ptr<StateFile>& state = r.options().StateStore;
  std::optional<ProjectSession> p = state ? state->project(thread_id) : std::nullopt;
  if (p && p->repos && !p->repos->empty()) {
    for (const auto& [name, folder] : *p->repos) {
      std::optional<std::string> real = r.host().allowed(folder);
      if (!real) return Failf("{}", kProjectFolders);
      out[name] = *real;
    }
    return out;
  }
  std::optional<std::string> real = r.host().allowed(work_dir);
  if (!real) return Failf("{}", kThreadFolder);
  out[""] = *real;
  return out;
}

// Saves and puts back one repository under its checkout lock.
Status rewindCopy(GitWork& r, const Context& ctx, const std::string& thread_id, const std::string& folder,
                  const RewindAsk& ask, const std::string& ref, bool resolved) {
  // One lock spans both the save and the restore, so no other holder of it can change the checkout
  // between the two.
  Result<git::Release> held = r.lockBusy(ctx, folder);
  if (!held) return Fail(std::move(held).error());
  // TRY returns from the function around it. Inside this lambda a failure only ends up in `done`,
  // and the lock is still released below.
  Status done = [&]() -> Status {
    // The save must come first, because restoring overwrites the state being left. The ref has the
    // same form that rewindAnswer builds for `saved`, so a save of s1 is brought back by a later
    // request with saved s1.
    if (!ask.save.empty()) {
      TRY(git::keepNow(ctx, folder, std::string(git::kRewoundRefs) + thread_id + "/" + ask.save));
    }
    if (!ref.empty() && resolved) TRY(git::restoreFiles(ctx, folder, ref));
    return OkStatus();
  }();
  (*held)();
  return done;
}

// The conversation's configuration folders to look in, in order.
std::vector<std::string> cutFolders(GitWork& r, const RewindAsk& ask) {
  const GitParts& o = r.options();
  std::vector<std::string> out;
  // The folder recorded for the account is preferred. The environment and the home folder count
  // only when the record gives an error or no folder.
  if (o.ProgramRecord) {
    Program p = o.ProgramRecord->program(ask.provider, ask.account);
    if (p.error.empty() && !p.config_dir.empty()) out.push_back(p.config_dir);
  }
  if (out.empty()) {
    const EnvList& env = o.Env.empty() ? Environ() : o.Env;
    std::string named;
    for (const std::string& e : env) {
      // The prefix with its equals sign is 18 characters long, so an entry with an empty value is
      // passed over. There is no break: of several entries the last one with a value wins.
      if (e.starts_with("CLAUDE_CONFIG_DIR=") && e.size() > 18) named = e.substr(18);
    }
    if (!named.empty()) {
      out.push_back(named);
    } else if (std::string home = o.Home.empty() ? HomeDir() : o.Home; !home.empty()) {
      out.push_back(home + "/.claude");
    }
  }
  // The conversation of a session that names no login may lie in any of
  // the machine's Claude logins.
  if (ask.account.empty()) {
    // Real paths are compared, so a login reached through a symlink is not searched twice. A path
    // that cannot be resolved stands for itself.
    std::set<std::string> seen;
    for (const std::string& dir : out) seen.insert(git::realPath(dir).value_or(dir));
    for (const std::string& login : r.loginFolders()) {
      if (seen.insert(git::realPath(login).value_or(login)).second) out.push_back(login);
    }
  }
  return out;
}

// Where the agent's conversation goes on after the cut; the conversation
// files are only read.
agent::CutPoint cut(GitWork& r, const RewindAsk& ask) {
  const auto& agents = r.options().Agents;
  auto it = agents.find(ask.provider);
  // Without a known agent, a session id or a cutter the result is an empty CutPoint, not an error:
  // the rewind itself still succeeds.
  if (it == agents.end() || !it->second || ask.session_id.empty()) return {};
  agent::Cutter* cutter = it->second->abilities().cutter;
  if (cutter == nullptr) return {};
  for (const std::string& dir : cutFolders(r, ask)) {
    Result<agent::CutPoint> got = cutter->CutBefore(dir, ask.session_id, ask.cut);
    if (got) return *got;
    // Only a folder without this conversation sends the search on to the next one. Any other error
    // is logged and ends it.
    if (got.error().Is(agent::kErrNoConversation)) continue;
    r.log().Warn("runner: the conversation could not be cut", {{"err", got.error()}});
    return {};
  }
  return {};
}

}  // namespace

Response rewindAnswer(GitWork& r, const Context& ctx, const std::string& thread_id,
                      const std::string& work_dir, const RawJson& raw, bool preview) {
  Result<std::optional<RewindAsk>> decoded = link::DecodeSub<RewindAsk>(raw);
  if (!decoded || !*decoded || thread_id.empty()) return refuse(std::string(kSayWhat));
  const RewindAsk& ask = **decoded;
  // Waited for before any ref is read, since a point still being written would look like a missing
  // one.
  if (!pointsBeingKept().wait(thread_id, kPointsWait, r.clock())) return refuse(std::string(kStillWritten));

  Result<std::map<std::string, std::string>> copies = copiesOf(r, thread_id, work_dir);
  // A failure of copiesOf is reported only after this check, so a turn whose point is known to
  // have failed gets that sentence first. A preview skips the check.
  if (!ask.turn.empty() && !preview) {
    std::vector<std::string> failed;
    for (const std::string& name : pointsBeingKept().failedFor(thread_id, ask.turn)) {
      failed.push_back(label(name, work_dir));
    }
    if (!failed.empty()) return refuse(fmt::format(fmt::runtime(kPointFailed), fmt::join(failed, ", ")));
  }
  if (!copies) return refuse(copies.error().message());

  std::string ref;
  // With both given, turn wins over saved. With neither, ref stays empty and no file is compared
  // or put back, as for a cut alone.
  if (!ask.turn.empty()) {
    ref = git::turnRef(thread_id, ask.turn);
  } else if (!ask.saved.empty()) {
    ref = std::string(git::kRewoundRefs) + thread_id + "/" + ask.saved;
  }

  ScopedContext limit(WithTimeout(ctx, kGitLimit, r.clock()));
  Rewound out;
  std::vector<std::string> folders;  // beside out.repos
  for (const auto& [name, folder] : *copies) {
    if (Result<std::string> top = git::repoTop(limit, folder); !top) {
      // A git that never ran leaves the folder unknown, not outside git.
      if (std::optional<Error> why = git::unanswered(top.error())) return refuse(why->message());
      // A folder in no checkout is left out of both lists, which keeps their indices in step.
      continue;
    }
    RewoundRepo repo{.name = name};
    if (!ref.empty()) {
      Result<git::Since> since = git::changedSince(limit, folder, ref);
      if (!since) {
        return refuse(fmt::format(fmt::runtime(kUnread), label(name, folder), git::gitSays(since.error())));
      }
      // A missing ref is no error yet: a preview reports it as not found, and a real rewind
      // refuses below.
      repo.found = since->exists;
      repo.files = std::move(since->files);
    }
    out.repos.push_back(std::move(repo));
    folders.push_back(folder);
  }
  if (preview) return Answer(out);

  if (!ref.empty()) {
    std::vector<std::string> missing;
    for (size_t i = 0; i < out.repos.size(); ++i) {
      if (!out.repos[i].found) missing.push_back(label(out.repos[i].name, folders[i]));
    }
    // When no folder lies in a checkout both sizes are 0, so that is refused here too. With api
    // missing and web found it is 1 of 2, and the next line names api.
    if (missing.size() == out.repos.size()) return refuse(std::string(kNowhere));
    if (!missing.empty()) return refuse(fmt::format(fmt::runtime(kMissingIn), fmt::join(missing, ", ")));
  }
  if (const std::shared_ptr<Threads>& threads = r.options().Sessions;
      threads && threads->isAlive(thread_id)) {
    // The last refusal that leaves everything as it was. From here on the agent is stopped and
    // files change.
    if (threads->isBusy(thread_id)) return refuse(std::string(kWorking));
    // Stopped first, so the agent writes nothing while its files go back.
    threads->stop(thread_id);
  }
  // An error ends the loop, and the repositories before it stay put back.
  for (size_t i = 0; i < out.repos.size(); ++i) {
    Status done = rewindCopy(r, limit, thread_id, folders[i], ask, ref, out.repos[i].found);
    if (!done) {
      return refuse(fmt::format(fmt::runtime(kNotRewound), label(out.repos[i].name, folders[i]),
                                git::gitSays(done.error())));
    }
  }
  if (!ask.cut.empty()) {
    // A conversation that is not found leaves cut_found false, and the answer is still a success.
    agent::CutPoint at = cut(r, ask);
    out.cut_found = at.found;
    out.at = at.resume_at;
  }
  return Answer(out);
}

Handlers RewindHandlers(GitWork& r) {
  Handlers h;
  // The handlers hold r by reference, so it must outlive them.
  h["rewind"] = [&r](const Context& ctx, const Ask& a) {
    return rewindAnswer(r, ctx, a.frame.thread_id, a.req.work_dir, a.req.rewind, false);
  };
  h["rewind_preview"] = [&r](const Context& ctx, const Ask& a) {
    return rewindAnswer(r, ctx, a.frame.thread_id, a.req.work_dir, a.req.rewind, true);
  };
  return h;
}

}  // namespace varnel::runner
