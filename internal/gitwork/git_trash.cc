/*
 * Lists, inspects and empties the folders that removed sessions left in the trash, working from
 * the items in the state records. All three operations pass over parts that do not count as moved,
 * so a folder still at its original place is not touched. Emptying first finds the git
 * administration folders tied to a part, because the ".git" files leading to them lie inside the
 * folder about to be deleted. An item leaves the records only once all its counted parts are gone;
 * until then the administration folders found are saved for the next attempt. The handlers at the
 * end decode requests and turn failures into refusals.
 */
#include "internal/gitwork/git_trash.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/git/locks.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/gitwork/git_work.h"
#include "internal/host/reasons.h"
#include "internal/host/state_file.h"
#include "internal/link/request.h"

namespace varnel::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLookWhich = "Say which item of the trash to look at.";
constexpr std::string_view kEmptyWhich = "Say which items of the trash to empty.";
constexpr std::string_view kGone = "That is not in the trash any more.";
constexpr std::string_view kNotDeleted = "{} could not all be deleted: {}";

// Links are not followed, so a dangling link counts as present. A path whose status cannot be read
// counts as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A part without the flag still counts when it is found at the new place and no longer at the old
// one. If both places exist, the unflagged part does not count and emptying leaves it alone.
bool countsMoved(const TrashPart& p) { return p.moved || (exists(p.to) && !exists(p.from)); }

// Recognises a repository by its contents, whatever the folder is called.
bool isBare(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "HEAD", ec) && fs::is_directory(folder / "objects", ec) &&
         fs::is_directory(folder / "refs", ec);
}

// The path a ".git" file names, made absolute against the folder.
std::optional<std::string> gitFileTarget(const std::string& folder) {
  fs::path dot = fs::path(folder) / ".git";
  std::error_code ec;
  // A linked worktree or submodule has a ".git" file; an ordinary repository has a ".git" folder
  // and gives nullopt here.
  if (fs::symlink_status(dot, ec).type() != fs::file_type::regular) return std::nullopt;
  Result<std::string> text = ReadFile(dot.string(), 64 * 1024);
  if (!text) return std::nullopt;
  std::string_view t = TrimSpace(*text);
  if (!t.starts_with("gitdir:")) return std::nullopt;
  fs::path target(std::string(TrimSpace(t.substr(7))));
  // In folder "/w/a", the text "gitdir: ../r/.git/worktrees/a" becomes "/w/r/.git/worktrees/a".
  if (target.is_relative()) target = fs::path(folder) / target;
  return target.lexically_normal().string();
}

// The path with the links of its longest existing leading part resolved
// and the rest kept as written.
std::string loosePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return fs::path(path).lexically_normal().string();
  // Works for paths that no longer exist, as those of moved folders do: if "/a" links to "/b" and
  // "/a/x" is gone, the result is "/b/x". Errors fall back to a purely textual form, so callers
  // always get something to compare.
  fs::path loose = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal().string();
  return loose.lexically_normal().string();
}

bool strictlyInside(const std::string& path, const std::string& folder) {
  return path != folder && git::inside(path, folder);
}

std::optional<std::string> worktreesFolder(const Context& ctx, const std::string& clone) {
  // The common directory is asked for so that the answer is the same when the clone is itself a
  // linked worktree.
  git::Output o = git::gitRun(ctx, clone, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!o.ok()) return std::nullopt;
  return git::realPath(git::trimSpace(o.out) + "/worktrees");
}

// The path an administration folder's "gitdir" file names.
std::optional<std::string> adminGitdir(const std::string& admin) {
  Result<std::string> text = ReadFile(admin + "/gitdir", 64 * 1024);
  if (!text) return std::nullopt;
  fs::path p(git::trimSpace(*text));
  // The file may hold a relative path, which counts from the administration folder.
  if (p.is_relative()) p = fs::path(admin) / p;
  return loosePath(p.string());
}

Response refuse(std::string_view text) { return Response{.error = std::string(text)}; }

StateRecords* storeOf(GitWork& r) {
  return r.options().StateStore ? r.options().StateStore->store() : nullptr;
}

}  // namespace

Trash trashList(StateRecords& state) {
  Trash out;
  for (const std::string& id : state.trashIDs()) {
    std::optional<TrashItem> item = state.trashItem(id);
    if (!item) continue;
    TrashListed listed{.id = id,
                       .thread_id = item->thread,
                       .move_id = item->move,
                       .at = item->at,
                       .bytes = item->bytes,
                       .measured = item->measured};
    for (const TrashPart& p : item->parts) {
      // Existence is checked as well, because the moved flag stays set after the folder itself has
      // been deleted.
      if (exists(p.to) && countsMoved(p)) listed.paths.push_back(p.from);
    }
    // An item with nothing left on disk is hidden, and its recorded bytes stay out of the total.
    if (listed.paths.empty()) continue;
    out.bytes += listed.bytes;
    out.items.push_back(std::move(listed));
  }
  return out;
}

Result<TrashLook> trashLook(const Context& ctx, StateRecords& state, const std::string& id,
                            const Clock& clock, LookLimits limits) {
  std::optional<TrashItem> item = state.trashItem(id);
  if (!item) return Failf("{}", kGone);
  TrashLook out{.id = id};
  const MonoTime deadline = clock.Now() + limits.time;
  std::size_t visited = 0;
  // Once a limit is hit the answer stays true, which ends the walks of all remaining parts. It is
  // asked per entry found: with a limit of 2, a single folder of two entries completes, and a
  // third entry makes the look partial.
  auto over = [&] {
    if (out.partial) return true;
    if (visited >= limits.entries || clock.Now() >= deadline || ctx.Done()) out.partial = true;
    return out.partial;
  };
  for (const TrashPart& part : item->parts) {
    if (out.partial) break;
    if (!countsMoved(part)) continue;
    const std::string base = git::lastElement(part.from);
    std::vector<TrashEntry> tops;
    std::map<std::string, size_t> top_index;
    std::error_code ec;
    if (fs::is_directory(part.to, ec)) {
      std::optional<fs::path> reported;
      // Unreadable folders are skipped instead of ending the walk, and linked folders are not
      // entered, so sizes stay within the part.
      fs::recursive_directory_iterator it(part.to, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (over()) break;
        ++visited;
        const fs::path rel = it->path().lexically_relative(part.to);
        const std::string top = rel.begin()->string();
        // Everything below a top-level entry is added to that entry: with base "web", the file
        // "src/a/b.c" counts towards "web/src".
        auto [at, fresh] = top_index.try_emplace(top, tops.size());
        if (fresh) tops.push_back(TrashEntry{.name = base + "/" + top});
        std::error_code e;
        const fs::file_status st = it->symlink_status(e);
        if (e) continue;
        if (st.type() == fs::file_type::regular) {
          std::uintmax_t size = it->file_size(e);
          if (!e) tops[at->second].bytes += static_cast<std::int64_t>(size);
        }
        // Inside a repository already listed nothing more is reported, though its file sizes were
        // added above. The walk is depth first, so remembering one folder is enough: the first
        // entry outside it ends the stretch.
        if (reported && git::inside(rel.string(), reported->string())) continue;
        reported.reset();
        const std::string name = it->path().filename().string();
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Other spellings such as ".Git" are caught too, and a ".git" file counts like a folder.
        // The part's own top-level ".git" is left out. With base "web", "lib/.git" is listed as
        // "web/lib (repository)".
        if (lower == ".git" && rel != fs::path(".git")) {
          const fs::path repo = rel.parent_path();
          out.repos.push_back(
              fmt::format("{}/{} ({})", base, repo.string(),
                          name == ".git" ? "repository" : "repository, its git folder spelled " + name));
          reported = repo;
        } else if (st.type() == fs::file_type::directory && isBare(it->path())) {
          out.repos.push_back(fmt::format("{}/{} (bare repository)", base, rel.string()));
          reported = rel;
        }
      }
    }
    if (!part.clone.empty()) {
      // A worktree's submodule repositories live in its administration folder, outside the moved
      // folder, yet emptying can delete them as well. They are listed here, but their size is not
      // added.
      if (std::optional<std::string> admin = gitFileTarget(part.to)) {
        const fs::path modules = fs::path(*admin) / "modules";
        // Without a "modules" folder the iterator sets the error and the loop does not run. The
        // walk is recursive because a submodule's name may contain slashes.
        fs::recursive_directory_iterator it(modules, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (over()) break;
          ++visited;
          std::error_code e;
          if (it->symlink_status(e).type() == fs::file_type::directory && isBare(it->path())) {
            out.repos.push_back(fmt::format("{}/.git/modules/{} (a submodule's repository)", base,
                                            it->path().lexically_relative(modules).string()));
            it.disable_recursion_pending();
          }
        }
      }
    }
    for (TrashEntry& e : tops) {
      out.bytes += e.bytes;
      out.entries.push_back(std::move(e));
    }
  }
  // Largest first; entries of equal size keep the order in which they were found.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const TrashEntry& a, const TrashEntry& b) { return a.bytes > b.bytes; });
  return out;
}

// Has to run while the moved folder still exists, since each match starts from a ".git" file in
// it. A folder is returned only when that file and the administration folder's "gitdir" file point
// at each other, by the present or the earlier path.
std::vector<std::string> worktreeAdmins(const Context& ctx, const std::string& clone, const std::string& to,
                                        const std::string& from) {
  std::optional<std::string> wt = worktreesFolder(ctx, clone);
  std::optional<std::string> real_to = git::realPath(to);
  if (!wt || !real_to) return {};
  struct Place {
    std::string now, earlier;
  };
  std::vector<Place> places = {{*real_to, from}};
  const std::string loose_from = loosePath(from);
  if (git::Output list = git::gitRun(ctx, clone, {"worktree", "list", "--porcelain"}); list.ok()) {
    for (const std::string& line : git::splitOn(list.out)) {
      if (!line.starts_with("worktree ")) continue;
      const std::string path = line.substr(9);
      std::error_code ec;
      if (std::optional<std::string> real = git::realPath(path);
          real && fs::is_directory(*real, ec) && strictlyInside(*real, *real_to)) {
        // Git already knows the present path, so there is no earlier one to compare.
        places.push_back({*real, ""});
      } else if (const std::string loose = loosePath(path); strictlyInside(loose, loose_from)) {
        // Git still has the old path. With "from" as "/p/s1" and "to" as "/t/1", a listed
        // "/p/s1/web" is looked for at "/t/1/web".
        places.push_back(
            {(fs::path(*real_to) / fs::path(loose).lexically_relative(loose_from)).string(), path});
      }
    }
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const Place& p : places) {
    std::optional<std::string> target = gitFileTarget(p.now);
    if (!target) continue;
    std::optional<std::string> admin = git::realPath(*target);
    // The result gets deleted, so only direct children of this clone's "worktrees" folder qualify;
    // a ".git" file that leads elsewhere is passed over.
    if (!admin || fs::path(*admin).parent_path() != fs::path(*wt) || taken.contains(*admin)) continue;
    std::optional<std::string> gitdir = adminGitdir(*admin);
    if (!gitdir) continue;
    bool take = *gitdir == loosePath(p.now + "/.git");
    if (!take && !p.earlier.empty() && *gitdir == loosePath(p.earlier + "/.git")) {
      // If a worktree at the earlier path uses this same administration folder, the folder belongs
      // to that one and must stay.
      std::optional<std::string> still = gitFileTarget(p.earlier);
      take = !(still && git::realPath(*still) == admin);
    }
    if (take) {
      taken.insert(*admin);
      out.push_back(*admin);
    }
  }
  return out;
}

// Covers a retry after a partly failed deletion, when the ".git" file that led to the
// administration folder may already be gone.
std::vector<std::string> stillAdmins(const Context& ctx, const TrashPart& part) {
  if (part.admins.empty() || part.clone.empty()) return {};
  std::optional<std::string> wt = worktreesFolder(ctx, part.clone);
  if (!wt) return {};
  std::vector<std::string> out;
  for (const std::string& rec : part.admins) {
    std::optional<std::string> real = git::realPath(rec);
    // A recorded path is checked afresh, since git may have given the same name to another
    // worktree in the meantime.
    if (!real || fs::path(*real).parent_path() != fs::path(*wt)) continue;
    std::optional<std::string> gitdir = adminGitdir(*real);
    if (!gitdir) continue;
    // Still tied when it points into the trash, or to the original place with nothing there now. A
    // ".git" that exists at the original place means the folder is in use.
    if (git::inside(*gitdir, loosePath(part.to)) ||
        (git::inside(*gitdir, loosePath(part.from)) && !exists(*gitdir))) {
      out.push_back(rec);
    }
  }
  return out;
}

TrashEmptied trashEmpty(const Context& ctx, StateRecords& state, git::CopyLocks& locks, const TrashAsk& ask) {
  TrashEmptied out;
  // A copy of the ids, so dropping items inside the loop does not disturb it.
  const std::vector<std::string> ids = ask.all ? state.trashIDs() : ask.ids;
  for (const std::string& id : ids) {
    std::optional<TrashItem> item = state.trashItem(id);
    if (!item) continue;
    bool problem = false;
    for (TrashPart& part : item->parts) {
      if (!countsMoved(part)) continue;
      std::vector<std::string> admins;
      if (!part.clone.empty()) {
        Result<git::Release> held = locks.lockCtx(ctx, part.clone);
        if (held) {
          admins = worktreeAdmins(ctx, part.clone, part.to, part.from);
          for (const std::string& a : stillAdmins(ctx, part)) {
            if (std::find(admins.begin(), admins.end(), a) == admins.end()) admins.push_back(a);
          }
          (*held)();
        }
      }
      std::error_code ec;
      fs::remove_all(part.to, ec);
      if (ec) {
        if (!admins.empty()) {
          // Saved before moving on: the partial deletion may have taken the ".git" file, and the
          // next attempt then relies on this record.
          part.admins = admins;
          state.putTrash(id, *item);
        }
        out.problems.push_back(fmt::format(fmt::runtime(kNotDeleted), part.from, firstLine(ec.message())));
        // The other parts are still tried, but the item stays listed. Parts already deleted do no
        // harm on a retry, because removing a missing path is not an error.
        problem = true;
        continue;
      }
      std::error_code ignored;
      fs::remove(fs::path(part.to).parent_path(), ignored);  // only when empty now
      for (const std::string& admin : admins) {
        // The clone's lock is not held while the large folder is deleted; it is taken again
        // briefly for each administration folder.
        Result<git::Release> held = locks.lockCtx(ctx, part.clone);
        if (!held) continue;
        fs::remove_all(admin, ignored);
        (*held)();
      }
    }
    if (problem) continue;
    state.dropTrash(id);
    out.emptied.push_back(id);
    out.bytes += item->bytes;
  }
  return out;
}

// The handlers keep a reference to the GitWork object, which must therefore outlive them.
Handlers TrashHandlers(GitWork& r) {
  Handlers h;
  h["trash"] = [&r](const Context&, const Ask&) {
    StateRecords* state = storeOf(r);
    return Answer(state ? trashList(*state) : Trash{});
  };
  h["trash_look"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<TrashAsk>> ask = link::DecodeSub<TrashAsk>(a.req.trash);
    // Exactly one id is accepted; a missing or unreadable sub-record gets the same refusal.
    if (!ask || !*ask || (*ask)->ids.size() != 1) return refuse(kLookWhich);
    StateRecords* state = storeOf(r);
    if (!state) return refuse(kGone);
    Result<TrashLook> look = trashLook(ctx, *state, (*ask)->ids.front(), r.clock());
    if (!look) return refuse(look.error().message());
    return Answer(*look);
  };
  h["trash_empty"] = [&r](const Context& ctx, const Ask& a) {
    Result<std::optional<TrashAsk>> ask = link::DecodeSub<TrashAsk>(a.req.trash);
    // An empty id list is refused unless "all" is set, so leaving the ids out does not empty
    // everything.
    if (!ask || !*ask || (!(*ask)->all && (*ask)->ids.empty())) return refuse(kEmptyWhich);
    StateRecords* state = storeOf(r);
    // Without a state store there is nothing to empty, which is answered as a success with empty
    // lists.
    if (!state) return Answer(TrashEmptied{});
    return Answer(trashEmpty(ctx, *state, r.gitLocks(), **ask));
  };
  return h;
}

}  // namespace varnel::runner
