/*
 * Prepares the folders a project's session works in and lists the branches it could start from. A
 * start decodes the project, takes a lock on its folder, finds or makes a clone per picked
 * repository, and then either adds worktrees in a session folder or uses the clones as they stand.
 * The outcome is gathered in one Prepared value, whose undo removes the worktrees this start made.
 * Branch listing looks for clones by similar rules but creates nothing. Git failures travel up
 * through TRY, so a step that must not end a start handles its own result.
 */
#include "internal/gitwork/git_projects.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/git/branches.h"
#include "internal/git/clone.h"
#include "internal/git/discover.h"
#include "internal/git/filters.h"
#include "internal/git/names.h"
#include "internal/git/places.h"
#include "internal/git/run.h"
#include "internal/git/worktree.h"
#include "internal/gitwork/git_assist.h"
#include "internal/gitwork/git_clones.h"
#include "internal/gitwork/git_work.h"
#include "internal/host/folder_names.h"
#include "internal/host/reasons.h"
#include "internal/host/requests.h"
#include "internal/prompt/briefing.h"

namespace varnel::runner {

namespace fs = std::filesystem;

namespace {

// Bounds both the fetch before a new worktree and the question to origin about its default branch.
constexpr Duration kFetchLimit = seconds(120);
constexpr std::string_view kNoProjectHome = "This machine has no home folder for Varnel's projects.";
constexpr std::string_view kNotMade = "The folder {} could not be made.";
constexpr std::string_view kNotRead = "The folder {} could not be read.";
constexpr std::string_view kRepoGone = "That repository is not in the project any more.";
constexpr std::string_view kNoWorktreeBranches =
    "Without a new worktree a session works on the branch each checkout is on. Turn on New worktree to pick a "
    "branch, or switch the checkout yourself.";
constexpr std::string_view kSkillsFailed = "Some of the project's skills could not be written: ";
constexpr int kStartCandidates = 99;

// The clone address joins the list only when it is not there yet: urls {a} with clone_url b gives
// {a, b}, with clone_url a just {a}.
std::vector<std::string> addressesOf(const ProjectRepo& repo) {
  std::vector<std::string> out = repo.urls;
  if (!repo.clone_url.empty() && std::find(out.begin(), out.end(), repo.clone_url) == out.end())
    out.push_back(repo.clone_url);
  return out;
}

git::suggest::Repository asSuggest(const ProjectRepo& repo) {
  return git::suggest::Repository{repo.id, repo.name, addressesOf(repo)};
}

// The first clone found on this machine that is not a session's worktree
// of the project and that is a clone of the repository.
std::string foundElsewhere(GitWork& r, const std::string& project_folder, const ProjectRepo& repo) {
  // Worktrees in here belong to the same repositories and would match too. Taking one as the clone
  // would tie new sessions to another session's folder.
  const std::string sessions = project_folder + "/.sessions";
  for (const git::suggest::Suggestion& s : git::suggest::Find(rootsOf(r), {asSuggest(repo)}, {})) {
    if (git::inside(s.path, sessions)) continue;
    if (Result<std::string> real = git::cloneOf(s.path, asSuggest(repo))) return *real;
  }
  return "";
}

std::string projectFolderName(const std::string& dir, const std::string& key) {
  return git::safeName(dir.empty() ? key : dir);
}

}  // namespace

// Tries the recorded folder first, then the numbered names in the project folder. The first free
// name ends the walk: a clone from elsewhere on the machine is preferred there, and only without
// one is a new clone made. Needs the project folder's lock, since two starts could otherwise pick
// the same free name.
Result<PickedClone> cloneFor(GitWork& r, const Context& ctx, const std::string& thread_id,
                             const std::string& project_folder, const ProjectRepo& repo) {
  auto say = [&r, thread_id](const std::string& text) { r.progress(thread_id, text); };
  auto using_ = [&](const std::string& path) {
    say(fmt::format("Using {} at {}.", repo.name, path));
    // `reused` means outside the project folder. The caller uses it to decide which extra paths a
    // session has to be allowed.
    return PickedClone{path, !git::inside(path, project_folder)};
  };
  // A clone this machine had already pushes and fetches through the hub's
  // copy from now on; a fresh clone has it as origin from the start.
  auto hubs = [&](const std::string& path) {
    r.toVarnelOrigin(ctx, thread_id, path, repo.name, repo.clone_url);
    return path;
  };
  if (!repo.path.empty()) {
    std::optional<std::string> real = git::realPath(repo.path);
    if (real && git::findrepos::IsRepo(*real)) return using_(*real);
    // A vanished folder is fatal only when there is no address to clone from. Otherwise the search
    // below goes on.
    if (repo.clone_url.empty()) {
      return Failf("{} was added from {}, which is not there any more. Add it again from where it is now.",
                   repo.name, repo.path);
    }
  }
  const std::string base = project_folder + "/" + git::safeName(repo.name);
  // If the first name holds some other repository, cloneOf fails below and n = 2 is tried. An
  // occupied folder is not overwritten.
  for (int n = 1; n <= git::kCloneNames; ++n) {
    const std::string dir = git::nthName(base, n);
    if (git::absent(dir)) {
      if (std::string found = foundElsewhere(r, project_folder, repo); !found.empty())
        return using_(hubs(found));
      if (repo.clone_url.empty()) {
        return Failf("{} is not on this machine and Varnel does not know where to clone it from.", repo.name);
      }
      say(fmt::format("Cloning {} into {}…", repo.name, dir));
      ScopedContext limited(WithTimeout(ctx, kCloneLimit, r.clock()));
      TRY(git::gitCloneSaying(limited, cloneOptionsOf(r), asSuggest(repo), repo.clone_url, dir, say));
      say(fmt::format("Cloned {}.", repo.name));
      return PickedClone{dir, false};
    }
    // An interrupted clone is resumed only if its origin is this repository's address. Once
    // completed it passes the cloneOf check below like any other clone.
    if (git::isPartialClone(dir) && git::originIs(dir, repo.clone_url)) {
      TRY(git::resumeClone(ctx, cloneOptionsOf(r), asSuggest(repo), dir, say));
    }
    if (Result<std::string> real = git::cloneOf(dir, asSuggest(repo))) return PickedClone{hubs(*real), false};
  }
  return Failf("{} could not be cloned: too many folders of that name in {}.", repo.name, project_folder);
}

// Asks three sources in turn: the origin/HEAD recorded in the clone, origin itself, and last the
// branch checked out here.
Result<std::string> defaultBranch(const Context& ctx, const std::string& clone) {
  auto originHead = [&]() -> Result<std::string> {
    // `answered` turns a git that could not be asked into an error, while a plain nonzero exit
    // stays an answer: no origin/HEAD is set.
    git::Output o = TRY(git::answered(
        git::gitRun(ctx, clone, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})));
    std::string b = o.ok() ? git::trimSpace(o.out) : "";
    // Seven is the length of "origin/", so "origin/main" becomes "main" and "origin/release/2"
    // keeps its inner slash as "release/2".
    if (b.size() >= 7 && b.starts_with("origin/")) b.erase(0, 7);
    return b;
  };
  std::string b = TRY(originHead());
  if (b.empty()) {
    ScopedContext limited(WithTimeout(ctx, kFetchLimit));
    (void)git::gitInput(limited, clone, git::netEnv(limited, clone), {},
                        {"remote", "set-head", "origin", "--auto"});  // asked again below either way
    b = TRY(originHead());
  }
  if (b.empty()) {
    b = TRY(git::branchOf(ctx, clone));
    // Git answers "HEAD" when no branch is checked out, which is not a name a worktree could be
    // based on.
    if (b == "HEAD") b.clear();
  }
  return b;
}

// `named` says the branch name was chosen explicitly, so a taken name is refused instead of
// varied. `chosen_base` says the same of the base, which then goes through chosenBase rather than
// the search below. The steps are ordered so that the refusals come before anything is created.
Result<MadeWorktree> worktreeFor(GitWork& r, const Context& ctx, const std::string& thread_id,
                                 const std::string& dir, const std::string& want,
                                 const std::string& fork_from, bool chosen_base, bool named, bool guest,
                                 const RepoPlace& place) {
  const std::string& clone = place.clone;
  const std::string& name = place.repo.name;
  if (guest) git::markGuestFolder(dir);
  std::error_code ec;
  // In a linked worktree `.git` is a file, so only its existence is tested.
  if (fs::exists(fs::path(dir) / ".git", ec)) {
    Result<std::string> top = git::repoTop(ctx, dir);
    // Git may skip an unusable `.git` and answer with a repository further up, so the top has to
    // be this very folder. A worktree found here is returned with made = false, which keeps it out
    // of the undo.
    if (top && *top == git::realPath(dir).value_or(dir)) {
      return MadeWorktree{
          .branch = TRY(git::branchOf(ctx, dir)), .base = place.repo.base, .tip = "", .made = false};
    }
  }
  TRY(git::checkStartBranch(ctx, clone, want));
  if (named) TRY(git::branchTaken(ctx, clone, name, want));
  {
    ScopedContext fetch(WithTimeout(ctx, kFetchLimit, r.clock()));
    git::Output o =
        git::gitInput(fetch, clone, git::netEnv(fetch, clone), {}, {"fetch", "--quiet", "origin"});
    // A failed fetch is reported but does not end the start, so a machine without a network can
    // still work from the refs it has.
    if (!o.ok()) {
      r.progress(thread_id, fmt::format("{} could not be fetched ({}); starting from what this machine has.",
                                        name, git::gitSays(*o.err)));
    }
  }
  // Asked again because the fetch may have brought in a branch of that name since the first check,
  // which was there to refuse early.
  if (named) TRY(git::branchTaken(ctx, clone, name, want));
  std::string base = place.repo.base.empty() ? TRY(defaultBranch(ctx, clone)) : place.repo.base;
  std::string start;
  if (chosen_base) {
    start = TRY(git::chosenBase(ctx, clone, name, base));
  } else if (!base.empty()) {
    // Origin's branch comes before the local one: for base "main" the session starts from what was
    // just fetched, not from a local main that may lag behind.
    for (std::string ref : {std::string(git::kOriginRefs) + base, std::string(git::kHeads) + base}) {
      if (TRY(git::isCommit(ctx, clone, ref))) {
        start = ref;
        break;
      }
    }
  }
  // This test comes first because an empty base also leaves `start` empty, and the next message
  // would then name no branch.
  if (base.empty()) return Failf("{} has no commits yet, so a worktree has nothing to start from.", name);
  if (start.empty()) {
    return Failf("{} has no branch {}. Pick another base branch for it on the project's Code page.", name,
                 base);
  }
  // A fork starts at the other session's local branch, but `base` stays as it was. If that branch
  // is gone, the start chosen above stands.
  if (!fork_from.empty() && TRY(git::isCommit(ctx, clone, std::string(git::kHeads) + fork_from))) {
    start = std::string(git::kHeads) + fork_from;
  }
  // The free name can differ from `want`, so everything below uses `branch`.
  const std::string branch = TRY(git::freeName(ctx, clone, name, want));
  // A ready spare spares the start the checkout of every file.
  if (r.options().SpareWorktrees && !guest && git::emptyOrAbsent(dir) &&
      !git::filterProblem(ctx, clone, start, std::nullopt, git::LocalAttributes::kNo)) {
    // No spare to take is no failure: the ordinary worktree add below does the work then.
    if (std::optional<std::string> tip = r.takeSpare(ctx, clone, dir, branch, start)) {
      r.refillSpare(clone, dir, start);
      r.submodules(ctx, thread_id, dir);
      return MadeWorktree{.branch = branch, .base = base, .tip = *tip, .made = true};
    }
  }
  // `start` may be a remote-tracking branch, and git would by default make it the new branch's
  // upstream. --no-track prevents that.
  std::expected<git::Added, git::Failure> added =
      git::worktreeAdd(ctx, clone, name, dir, branch, start, git::NewBranch::kYes,
                       {"--quiet", "--no-track", "-b", branch, dir, start});
  if (!added) {
    // The filter refusal is passed on unchanged, so its kind can still be recognised by callers.
    // Other failures are wrapped with the repository's name.
    if (added.error().err.Is(git::kFilterRefusal)) return Fail(added.error().err);
    return Failf("The worktree of {} could not be made: {}", name, git::gitReason(added.error()));
  }
  if (!added->note.empty()) r.progress(thread_id, added->note);
  if (!guest) r.refillSpare(clone, dir, start);
  r.submodules(ctx, thread_id, dir);
  return MadeWorktree{.branch = branch, .base = base, .tip = added->tip, .made = true};
}

namespace {

// What the undo of a worktree start takes back.
struct Made {
  std::string clone;
  std::string dir;
  std::string branch;
  std::string tip;
  // Set when a continued branch must outlive the undo, which then removes only the worktree.
  bool keep_branch = false;
};

// Holds the GitWork by reference, so that object must outlive the starter.
class Starts : public ProjectStarter {
 public:
  explicit Starts(GitWork& r) : r_(r) {}

  Result<Prepared> prepare(const Context& ctx, const std::string& id, const ProjectStart& st) override;
  void finished(const std::string& thread_id) override { r_.release(thread_id); }
  void renameWhenNamed(const Context& ctx, const std::string& thread_id,
                       const std::shared_ptr<SessionNaming>& naming,
                       const std::vector<MadeBranch>& made) override {
    r_.renameWhenNamed(ctx, thread_id, naming, made);
  }

 private:
  GitWork& r_;
};

// Everything that can be refused cheaply is settled before the clones are looked for. Failures
// while worktrees are being made run the undo here, and after that the caller holds it in the
// result.
Result<ProjectStarter::Prepared> Starts::prepare(const Context& ctx, const std::string& id,
                                                 const ProjectStart& st) {
  Project project;
  if (!st.project.empty()) project = TRY(DecodeJson<Project>(st.project.text));
  std::map<std::string, StartBranch> chosen;
  if (!st.branches.empty()) {
    // A project that cannot be decoded ends the start, but unreadable branch choices count as none
    // made.
    if (Result<std::map<std::string, StartBranch>> b =
            DecodeJson<std::map<std::string, StartBranch>>(st.branches.text))
      chosen = std::move(*b);
  }
  const std::string root = cloneRootOf(r_);
  if (root.empty()) return Fail(Error(std::string(kNoProjectHome)));
  const std::string folder = root + "/" + projectFolderName(project.dir, project.key);
  if (!MakeDirs(folder, 0755)) return Failf(fmt::runtime(kNotMade), folder);
  // The resolved path gives the lock key and the later "is it inside" tests one spelling, even
  // when the folder is reached through a link.
  std::optional<std::string> real = git::realPath(folder);
  if (!real) return Failf(fmt::runtime(kNotRead), folder);
  const std::string pf = *real;

  // Starts in one project folder take turns for the whole preparation.
  git::Release unlock = TRY(r_.gitLocks().lockKey(ctx, std::string("workspace") + '\0' + pf));
  ScopeGuard unlocked([&] { unlock(); });

  std::vector<ProjectRepo> picked;
  if (!st.repository_id.empty()) {
    auto it = std::find_if(project.repositories.begin(), project.repositories.end(),
                           [&](const ProjectRepo& p) { return p.id == st.repository_id; });
    if (it == project.repositories.end()) return Fail(Error(std::string(kRepoGone)));
    picked.push_back(*it);
  } else {
    picked = project.repositories;
  }
  std::vector<RepoPlace> places;
  std::vector<std::string> allow = {pf};
  std::set<std::string> names;
  for (const ProjectRepo& repo : picked) {
    PickedClone c = TRY(cloneFor(r_, ctx, id, pf, repo));
    const std::string safe = git::safeName(repo.name);
    std::string name = safe;
    // Two repositories can share a safe name. With two called "web" the first keeps it and the
    // second gets the n = 2 form, so their worktrees do not collide.
    for (int n = 2; names.contains(name); ++n) name = git::nthName(safe, n);
    names.insert(name);
    places.push_back(RepoPlace{repo, name, c.path, c.reused});
    if (c.reused) allow.push_back(c.path);
  }
  r_.host().allowAll(allow);

  Prepared p;
  ProjectSession& session = p.session;
  std::string session_folder;
  if (st.worktree) {
    std::optional<std::string> recorded =
        r_.options().StateStore ? r_.options().StateStore->dir(id) : std::nullopt;
    const std::string sf = sessionFolder(pf, id, recorded);
    session_folder = sf;
    // Must be asked before MakeDirs, which would make the folder exist either way. The undo
    // deletes only a session folder that was absent here.
    const bool fresh = git::absent(sf);
    if (!MakeDirs(sf, 0755)) return Failf(fmt::runtime(kNotMade), sf);
    if (st.guest) git::markGuestFolder(sf);
    // The undo is built before the loop fills this list, so both share it by pointer and the undo
    // sees entries added later.
    auto made = std::make_shared<std::vector<Made>>();
    // A cancelled start still has to be cleaned up, so the undo drops the cancellation and runs
    // under its own time limit.
    const Context values = WithoutCancel(ctx);
    p.undo = [made, sf, fresh, values, clock = &r_.clock()] {
      ScopedContext undo(WithTimeout(values, git::kUndoLimit, *clock));
      bool all = true;
      for (const Made& m : *made) {
        (void)git::gitRun(undo, m.clone, git::guestGit(m.dir, {"worktree", "remove", "--force", m.dir}));
        // Whether the folder is gone decides, not git's exit status. The branch is dropped only
        // after that, since git refuses to delete a branch still checked out in a worktree.
        if (!git::absent(m.dir)) {
          all = false;
          continue;
        }
        if (!m.keep_branch) git::dropBranch(undo, m.clone, m.branch, m.tip, m.dir);
      }
      if (fresh && all) {
        std::error_code ec;
        fs::remove_all(sf, ec);  // what is left was there before or cannot go; the result stands
      }
      return all;
    };
    for (const RepoPlace& place : places) {
      const std::string dir = sf + "/" + place.name;
      // A naming done by now gives its branch at once, not as a rename later.
      const bool named = st.naming && st.naming->done.Closed();
      StartBranch entry = st.guest ? StartBranch{} : chosen[place.repo.name];
      // An explicit choice wins, then a name the naming has already produced, then the start's own
      // default.
      std::string want = !entry.branch.empty()                 ? entry.branch
                         : named && !st.naming->branch.empty() ? st.naming->branch
                                                               : st.branch;
      // A branch is temporary only while a naming is still running and nobody chose a name. It
      // must also be newly made, as tested below, before it is marked for a later rename.
      const bool temp = entry.branch.empty() && st.naming && !named;
      // A copy, so that a chosen base replaces the project's base for this worktree only.
      RepoPlace here = place;
      std::string branch, base, tip;
      bool was_made = false, keep = false;
      if (entry.existing) {
        Result<ContinuedWorktree> c = r_.continueWorktree(
            ctx, id, dir, entry.branch, GitPlace{place.repo.name, place.name, place.repo.base, place.clone});
        if (!c) {
          (void)p.undo();  // the start fails with git's reason either way
          return Fail(c.error());
        }
        branch = c->branch, base = c->base, tip = c->tip, was_made = c->made, keep = c->keep_branch;
      } else {
        if (!entry.from.empty()) here.repo.base = entry.from;
        auto fork = st.fork_from.find(place.repo.name);
        Result<MadeWorktree> w =
            worktreeFor(r_, ctx, id, dir, want, fork == st.fork_from.end() ? "" : fork->second,
                        !entry.from.empty(), !entry.branch.empty(), st.guest, here);
        // If the third repository fails, the worktrees made for the first two are taken back and
        // the error returned is still the third's.
        if (!w) {
          (void)p.undo();  // the start fails with the worktree's reason either way
          return Fail(w.error());
        }
        branch = w->branch, base = w->base, tip = w->tip, was_made = w->made;
      }
      // A worktree that was already there is not listed, so the undo leaves it and its branch
      // alone.
      if (was_made) made->push_back(Made{place.clone, dir, branch, tip, keep});
      p.branches.push_back(
          MadeBranch{.key = place.name, .dir = dir, .branch = branch, .temp = was_made && temp});
      p.repos.push_back(link::Repo{place.name, dir, branch, base});
    }
    p.dir = sf;
    p.made = !made->empty();
  } else {
    // Without worktrees a branch choice could only be honoured by switching the user's own
    // checkout, so it is refused.
    for (const auto& [name, entry] : chosen) {
      if (!entry.branch.empty() || !entry.from.empty()) return Fail(Error(std::string(kNoWorktreeBranches)));
    }
    // A read-only session changes nothing in the checkouts, so it does not need to hold them.
    if (!st.read_only) {
      std::vector<std::string> clones;
      for (const RepoPlace& place : places) clones.push_back(place.clone);
      TRY(r_.holdCheckouts(ctx, id, clones));
    }
    p.dir = pf;
    for (const RepoPlace& place : places) {
      p.repos.push_back(link::Repo{place.name, place.clone, TRY(git::branchOf(ctx, place.clone)), ""});
      // The session runs in the project folder, so only clones outside it have to be added. With a
      // single chosen repository the clone itself becomes the working folder below.
      if (st.repository_id.empty() && place.reused) session.add_dirs.push_back(place.clone);
    }
  }
  if (!st.repository_id.empty() && p.repos.size() == 1) p.dir = p.repos[0].path;
  if (!p.repos.empty()) p.branch = p.repos[0].branch;
  session.repos.emplace();
  for (const link::Repo& repo : p.repos) {
    (*session.repos)[repo.name] = repo.path;
    session.folders.push_back(prompt::FolderNote{repo.name, repo.path, repo.base});
  }
  session.name = project.name;
  session.key = project.key;
  session.worktree = st.worktree;
  session.guest = st.guest;
  bool read_only = st.read_only;
  if (r_.options().StateStore) {
    // Read-only sticks: once stored for a session, a later start without the flag does not lift
    // it.
    std::optional<ProjectSession> before = r_.options().StateStore->project(id);
    if (before && before->read_only) read_only = true;
  }
  session.read_only = read_only;
  if (read_only) {
    // A read-only session runs in a folder of its own and reaches the repositories as added
    // folders. The list is cleared first because reused clones may already be in it. Skills and
    // notes below are skipped.
    p.dir = TRY(runner::assistDir(cloneRootOf(r_), id, homeOf(r_)));
    session.add_dirs.clear();
    for (const link::Repo& repo : p.repos) session.add_dirs.push_back(repo.path);
    return p;
  }
  // The skills live beside the repositories: in the session folder of a
  // worktree session, else in the project folder.
  const std::string holder = st.worktree ? session_folder : pf;
  if (!st.guest && r_.options().Skills) {
    // Skills that could not be written are logged and shown to the user, but the start goes on.
    if (Status w = r_.options().Skills->Sync(holder + "/.claude/skills", st.skills); !w) {
      r_.log().Warn("runner: the project's skills could not all be written",
                    {{"thread", id}, {"err", w.error()}});
      r_.progress(id, std::string(kSkillsFailed) + firstLine(w.error().message()));
    }
  }
  // Needed when the session runs inside one repository: its folder is then below the holder, and
  // the skills there would be out of its reach. With several repositories the holder is already
  // the working folder.
  if (!st.skills.empty() && !st.guest && holder != p.dir &&
      std::find(session.add_dirs.begin(), session.add_dirs.end(), holder) == session.add_dirs.end()) {
    session.add_dirs.push_back(holder);
  }
  std::vector<std::string> notes = prompt::NotesDirs(pf);
  std::vector<std::string> more = prompt::NotesDirs(holder);
  notes.insert(notes.end(), more.begin(), more.end());
  prompt::DropOldNotes(notes);
  return p;
}

}  // namespace

std::shared_ptr<ProjectStarter> projectStarter(GitWork& r) { return std::make_shared<Starts>(r); }

// Follows the same numbered names as cloneFor but makes no folder, resumes no clone and leaves
// origins alone, so listing branches has no effect on the disk.
std::string startClone(GitWork& r, const StartBranchesAsk& ask, const ProjectRepo& repo) {
  const std::string root = cloneRootOf(r);
  if (root.empty()) return "";
  const std::string pf = root + "/" + projectFolderName(ask.dir, ask.key);
  const std::string base = pf + "/" + git::safeName(repo.name);
  for (int n = 1; n <= kStartCandidates; ++n) {
    const std::string dir = git::nthName(base, n);
    if (git::absent(dir)) break;
    if (Result<std::string> real = git::cloneOf(dir, asSuggest(repo))) return *real;
  }
  return foundElsewhere(r, pf, repo);
}

// Fields are filled as git answers and `found` is set last, so after an error `out` may be half
// filled and should be discarded.
Status repoBranches(const Context& ctx, const std::string& clone, RepoBranches& out) {
  TRY(git::repoTop(ctx, clone));
  out.current = TRY(git::branchOf(ctx, clone));
  out.local = TRY(git::refNames(ctx, clone, git::kHeads, git::Order::kNewestFirst));
  git::Output o = TRY(git::answered(
      git::gitRun(ctx, clone, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})));
  // A missing origin/HEAD leaves the default empty. Unlike defaultBranch, this does not go to the
  // network for it.
  if (o.ok()) {
    out.default_ = git::trimSpace(o.out);
    if (out.default_.starts_with("origin/")) out.default_.erase(0, 7);
  }
  out.remote = TRY(git::refNames(ctx, clone, git::kOriginRefs, git::Order::kNewestFirst));
  out.worktrees = TRY(git::checkedOutElsewhere(ctx, clone)).value_or(std::map<std::string, std::string>{});
  out.found = true;
  return OkStatus();
}

Response startBranchesRequest(GitWork& r, const Context& ctx, const std::optional<StartBranchesAsk>& ask) {
  if (!ask) return link::Refuse("Say which project's branches to list.");
  StartBranchesAnswer answer;
  for (const ProjectRepo& repo : ask->repositories) {
    // Starts out as not found and is replaced only by a complete reading. A repository without a
    // clone here therefore still gets its entry, in the order asked.
    RepoBranches entry{.id = repo.id, .name = repo.name};
    if (std::string clone = startClone(r, *ask, repo); !clone.empty()) {
      RepoBranches read;
      if (Status got = repoBranches(ctx, clone, read)) {
        read.id = repo.id;
        read.name = repo.name;
        entry = std::move(read);
      } else if (std::optional<Error> e = git::unanswered(got.error())) {
        // A clone git could not be asked about is not a clone without branches.
        return link::Refuse(e->message());
      }
    }
    answer.repos.push_back(std::move(entry));
  }
  return Answer(answer);
}

}  // namespace varnel::runner
