// The receiving device's side before anything moves: which repositories it
// has, which it would clone and from where, and, when asked to get ready,
// the clones, their tips and the key the package is sealed to.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/devicemove/remote.h"
#include "internal/git/discover_clones.h"
#include "internal/git/names.h"
#include "internal/git/places.h"
#include "internal/git/run.h"
#include "internal/handoff/handoff.h"

namespace varnel::handoff {

namespace {

constexpr std::string_view kNoHome = "This machine has no home folder for Varnel's projects.";
constexpr std::string_view kNotMade = "The folder {} could not be made.";
constexpr std::string_view kNotHere =
    "{} is not on this device and Varnel does not know where to clone it from.";
constexpr std::string_view kServerOnly =
    "This device cannot clone {} from {}: only a server's address is used.";
// Limits the fetch of one clone, not the whole probe.
constexpr Duration kFetchLimit = seconds(120);
constexpr size_t kMaxTips = 2000;

// The clone address is added to the known URLs unless it is already among them, so that a clone
// made from it is recognised too.
git::suggest::Repository asSuggest(const ProjectRepo& repo) {
  git::suggest::Repository s{.ID = repo.id, .Name = repo.name, .URLs = repo.urls};
  if (!repo.clone_url.empty() && std::find(s.URLs.begin(), s.URLs.end(), repo.clone_url) == s.URLs.end()) {
    s.URLs.push_back(repo.clone_url);
  }
  return s;
}

}  // namespace

// Gives one folder name per repository, in the same order. A taken name gets the first free number
// from 2: where safeName changes nothing, app, app, app-2 become app, app-2, app-2-2.
std::vector<std::string> projectNames(const std::vector<ProjectRepo>& repos) {
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (const ProjectRepo& r : repos) {
    const std::string base = git::safeName(r.name);
    std::string name = base;
    for (int n = 2; taken.contains(name); ++n) name = fmt::format("{}-{}", base, n);
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

// A project's names are made distinct and matched to its repositories by index; otherwise the
// names stay as they were sent.
std::vector<Wanted> wanted(const DeviceMove& move) {
  std::vector<Wanted> out;
  if (move.project) {
    std::vector<std::string> names = projectNames(move.project->repositories);
    for (size_t i = 0; i < names.size(); ++i) out.push_back({names[i], move.project->repositories[i]});
    return out;
  }
  for (const ProjectRepo& r : move.repositories) out.push_back({r.name, r});
  return out;
}

// Returns the reason not to clone, or an empty string. Outside a project the first address that
// SafeRemote rejects decides, among the other URLs as well as the clone address.
std::string cloneRefused(const DeviceMove& move, const ProjectRepo& repo) {
  if (move.project) return "";
  std::vector<std::string> addresses{repo.clone_url};
  addresses.insert(addresses.end(), repo.urls.begin(), repo.urls.end());
  for (const std::string& a : addresses) {
    if (!devicemove::SafeRemote(a)) return fmt::format(fmt::runtime(kServerOnly), repo.name, Quote(a));
  }
  return "";
}

std::string Handoff::cloneRoot() const { return host_.cloneRoot(); }

// With make unset, nothing is created and the path may not exist yet; it is then returned
// unresolved. The project's key names the folder when it has no dir.
Result<std::string> Handoff::workspace(const Project& project, bool make) const {
  const std::string root = cloneRoot();
  if (root.empty()) return Failf("{}", kNoHome);
  const std::string dir = root + "/" + git::safeName(project.dir.empty() ? project.key : project.dir);
  if (!make) return git::realPath(dir).value_or(dir);
  if (!MakeDirs(dir, 0755)) return Failf(fmt::runtime(kNotMade), dir);
  return git::realPath(dir).value_or(dir);
}

// Tries the expected place in the project folder, then in the clone root, and only then the wider
// search. The first path cloneOf accepts wins; an empty string means none was found.
std::string Handoff::findClone(const std::string& project_folder, const ProjectRepo& repo) {
  const git::suggest::Repository s = asSuggest(repo);
  const std::string root = cloneRoot();
  for (const std::string& at : {project_folder, root}) {
    if (at.empty()) continue;
    if (Result<std::string> c = git::cloneOf(at + "/" + git::safeName(repo.name), s)) return *c;
  }
  std::vector<std::string> search = git::roots(p_.roots, homeDir(), root);
  if (!root.empty()) search.push_back(root);
  for (const std::string& f : host_.allowedFolders()) search.push_back(f);
  for (const git::suggest::Suggestion& found : git::suggest::Find(search, {s}, {})) {
    // Worktrees of sessions lie under these folders. Picking one as the clone would tie the new
    // session to another session's checkout.
    if (found.path.find("/.sessions/") != std::string::npos ||
        found.path.find("/.varnel/") != std::string::npos)
      continue;
    if (Result<std::string> c = git::cloneOf(found.path, s)) return *c;
  }
  return "";
}

// Without prepare this only looks: no folder, clone, fetch or key is made. A refusal is mostly
// part of the answer, so the hub still sees the repositories, while a failed step of the
// preparation is returned as an error.
Result<DeviceMoveProbe> Handoff::deviceProbe(const Context& ctx, const std::string& thread_id,
                                             const DeviceMove& move, bool prepare) {
  DeviceMoveProbe p{.os = osName(), .home = homeDir()};
  // An empty to_provider means that the session stays with its agent.
  const std::string& here = move.to_provider.empty() ? move.provider : move.to_provider;
  p.exact = p_.agents.contains(here) && (here == "claude" || here == "codex");
  std::string project_folder;
  if (move.project) {
    Result<std::string> ws = workspace(*move.project, prepare);
    if (!ws) {
      p.refused = ws.error().message();
      return p;
    }
    project_folder = *ws;
  }
  for (const Wanted& w : wanted(move)) {
    MoveRepoProbe e{.name = w.name};
    if (std::string refused = cloneRefused(move, w.repo); !refused.empty()) {
      p.refused = refused;
      p.repos.push_back(std::move(e));
      continue;
    }
    std::string clone = findClone(project_folder, w.repo);
    if (clone.empty() && prepare) {
      std::string target = project_folder;
      // A project's folder was made by workspace above; a single repository goes into the clone
      // root, which has to exist before cloning.
      if (!move.project) {
        target = cloneRoot();
        if (target.empty() || !MakeDirs(target, 0755)) return Failf(fmt::runtime(kNotMade), target);
      }
      if (!p_.cloneFor)
        return Failf("{} is not on this device and Varnel cannot clone it here.", w.repo.name);
      clone = TRY(p_.cloneFor(ctx, thread_id, target, w.repo));
    }
    if (!clone.empty()) {
      e.present = true;
      e.path = clone;
    } else if (!w.repo.clone_url.empty()) {
      e.clone = w.repo.clone_url;
    } else {
      e.refused = fmt::format(fmt::runtime(kNotHere), w.repo.name);
    }
    if (!clone.empty() && prepare) {
      ScopedContext limit(WithTimeout(ctx, kFetchLimit, host_.clock()));
      git::Output f = git::gitInput(limit, clone, git::kNetVars, {}, {"fetch", "--quiet", "origin"});
      // A failed fetch is only logged. The tips are then those the clone already had, and the
      // sender has to pack more.
      if (!f.ok()) {
        host_.log().Warn("runner: a handoff's clone could not be fetched",
                         {{"thread", thread_id}, {"repo", w.repo.name}, {"err", git::gitSays(*f.err)}});
      }
      git::Output refs = TRY(git::answered(
          git::gitRun(ctx, clone, {"for-each-ref", "--format=%(objectname)", "refs/remotes", "refs/heads"})));
      std::set<std::string> seen;
      // Several refs often point to one commit, so each id is listed once: main and origin/main at
      // the same commit give one tip.
      for (const std::string& t : git::splitOn(refs.out, '\n')) {
        if (e.tips.size() >= kMaxTips) break;
        if (!t.empty() && seen.insert(t).second) e.tips.push_back(t);
      }
    }
    if (!clone.empty()) {
      auto b = move.branches.find(w.name);
      if (b != move.branches.end() && !b->second.empty()) {
        // Read after the fetch, so that a prepared answer reflects the branch as just fetched.
        e.remote_branch = TRY(git::gitAsk(
            ctx, clone, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + b->second}));
      }
    }
    // The first repository's reason is kept when a later one is missing too.
    if (!e.refused.empty() && p.refused.empty()) p.refused = e.refused;
    p.repos.push_back(std::move(e));
  }
  // A key is made only when nothing was refused. The public half is copied into the answer before
  // the key is moved into the table, where the unpack finds it by move id.
  if (prepare && p.refused.empty()) {
    devicemove::Key key = TRY(devicemove::NewKey());
    p.key = Bytes(key.Public());
    tables_.putKey(move.move_id, std::move(key));
  }
  return p;
}

}  // namespace varnel::handoff
