// The sending device's side before anything moves: the shape of the
// session and the check of what would travel. Both only read.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/reason.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/package.h"
#include "internal/devicemove/remote.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/handoff/handoff.h"

namespace varnel::handoff {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoRepository = "This session has no repository to carry yet.";
constexpr std::string_view kNotAllowed =
    "This session's folder is not one Varnel may use on this device any more.";
constexpr std::string_view kNotInGit =
    "Only a session in a git repository can be handed off to another device.";
constexpr std::string_view kBusy =
    "A merge, rebase or cherry-pick is under way in {}. Finish or abort it first.";
constexpr std::string_view kConflicts = "{} has files with merge conflicts. Resolve them first.";
constexpr std::string_view kNoCommits = "{} has no commits yet.";
constexpr std::string_view kNoRemote =
    "{} has no remote the other device can fetch from. Push it to a server first.";
constexpr std::string_view kUnreadable = "The changes in {} could not be read: {}";
constexpr std::string_view kOtherAgent = "the other device runs another agent";
constexpr std::string_view kExact = "exact";
constexpr std::string_view kSummary = "summary";

constexpr size_t kListed = 200;
constexpr std::string_view kMarkers[] = {"MERGE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD", "rebase-merge",
                                         "rebase-apply"};

int64_t number(const git::Output& o) {
  if (!o.ok()) return 0;
  try {
    return std::stoll(git::trimSpace(o.out));
  } catch (...) {
    return 0;
  }
}

int64_t diskSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Every regular file under `dir`, in lexical order; links and special
// files are skipped, unreadable folders passed over.
void walk(const std::string& dir, const std::string& rel, std::vector<SessionFileInfo>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string abs = dir + "/" + n;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(abs, r, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(SessionFileInfo{.rel = r, .abs = abs, .size = st.st_size});
    }
  }
}

}  // namespace

RepoChecked repoCheck(const Context& ctx, const moveRepo& repo, bool single) {
  RepoChecked out;
  MoveRepoCheck& c = out.record;
  c.name = repo.displayName();
  c.path = repo.Top;
  c.base = repo.Base;
  const std::string& top = repo.Top;
  const std::string shown = c.name;
  // A repository git could not be asked about is refused with the run's
  // own error, never read as one without conflicts, commits or a remote.
  const auto ask = [&](std::vector<std::string> args) -> std::optional<git::Output> {
    git::Output o = git::gitRun(ctx, top, std::move(args));
    if (o.ran()) return o;
    if (c.refused.empty()) c.refused = o.err->err.message();
    return std::nullopt;
  };
  Result<std::string> busy = busyGit(ctx, top);
  if (!busy) {
    c.refused = busy.error().message();
    return out;
  }
  if (!busy->empty()) {
    c.refused = fmt::format(fmt::runtime(kBusy), shown);
    return out;
  }
  std::optional<git::Output> u = ask({"ls-files", "-u"});
  if (!u) return out;
  if (u->ok() && !u->out.empty()) {
    c.refused = fmt::format(fmt::runtime(kConflicts), shown);
    return out;
  }
  std::optional<git::Output> born = ask({"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!born) return out;
  if (!born->ok()) {
    c.refused = fmt::format(fmt::runtime(kNoCommits), shown);
    return out;
  }
  std::optional<git::Output> url = ask({"config", "--get", "remote.origin.url"});
  if (!url) return out;
  if (url->ok()) {
    if (std::optional<std::string> safe = devicemove::SafeRemote(git::trimSpace(url->out))) c.remote = *safe;
  }
  if (single && c.remote.empty()) {
    c.refused = fmt::format(fmt::runtime(kNoRemote), shown);
    return out;
  }
  std::optional<git::Output> b = ask({"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (!b) return out;
  if (b->ok()) c.branch = git::trimSpace(b->out);
  Result<devicemove::WorkFiles> work = devicemove::workFiles(ctx, top);
  if (!work) {
    c.refused = fmt::format(fmt::runtime(kUnreadable), shown, firstLine(work.error().message()));
  }
  std::optional<git::Output> st = ask({"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!st) return out;
  if (st->ok()) c.changed = statusFiles(st->out);
  std::optional<git::Output> unpushed = ask({"rev-list", "--count", "HEAD", "--not", "--remotes"});
  if (!unpushed) return out;
  c.unpushed = static_cast<int>(number(*unpushed));
  if (std::optional<git::Output> ig =
          ask({"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
      !ig) {
    return out;
  } else if (ig->ok()) {
    for (const std::string& e : git::splitOn(ig->out, '\0')) {
      if (e.empty() || e == ".varnel/") continue;
      if (c.ignored.size() < kListed) {
        c.ignored.push_back(e);
      } else {
        ++c.ignored_more;
      }
    }
  }
  if (!work) return out;
  std::optional<git::Output> usage =
      ask({"rev-list", "--objects", "--disk-usage", "HEAD", "--not", "--remotes"});
  if (!usage) return out;
  out.estimate = number(*usage);
  for (const std::string& f : work->files) out.estimate += diskSize(top + "/" + f);
  out.work = std::move(*work);
  return out;
}

std::string moveRepo::displayName() const {
  if (!Name.empty()) return Name;
  if (!label.empty()) return label;
  return fs::path(Top).filename().string();
}

std::vector<git::ChangedFile> statusFiles(std::string_view out) {
  std::vector<git::ChangedFile> files;
  std::vector<std::string> entries = git::splitOn(out, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() <= 3) continue;
    const char x = e[0], y = e[1];
    std::string status = "modified";
    if (x == '?' && y == '?') {
      status = "untracked";
    } else if (x == 'R' || y == 'R') {
      status = "renamed";
      ++i;  // the old path follows
    } else if (x == 'D' || y == 'D') {
      status = "deleted";
    } else if (x == 'A' || y == 'A') {
      status = "added";
    }
    files.push_back(git::ChangedFile{.path = e.substr(3), .status = std::move(status)});
  }
  return files;
}

Result<std::string> busyGit(const Context& ctx, const std::string& top) {
  for (std::string_view marker : kMarkers) {
    git::Output o = TRY(git::answered(
        git::gitRun(ctx, top, {"rev-parse", "--path-format=absolute", "--git-path", std::string(marker)})));
    if (!o.ok()) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(git::trimSpace(o.out), ec))) return std::string(marker);
  }
  return std::string();
}

std::vector<SessionFileInfo> sessionFiles(const moveShape& shape) {
  std::vector<SessionFileInfo> out;
  if (shape.session.empty()) return out;
  std::set<std::string> worktrees;
  for (const moveRepo& r : shape.repos) worktrees.insert(fs::path(r.Top).filename().string());
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(shape.session, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (worktrees.contains(n) || devicemove::agentFile(n)) continue;
    const std::string abs = shape.session + "/" + n;
    struct stat st {};
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(abs, n, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(SessionFileInfo{.rel = n, .abs = abs, .size = st.st_size});
    }
  }
  return out;
}

Result<moveShape> Handoff::moveShapeOf(const Context& ctx, const std::string& thread_id,
                                       const std::string& work_dir) {
  moveShape s;
  std::optional<ProjectEntry> entry = p_.state ? p_.state->project(thread_id) : std::nullopt;
  if (entry) {
    s.dir = work_dir;
    s.worktree = entry->worktree;
    for (const ProjectEntry::Folder& f : entry->folders) {
      s.repos.push_back(moveRepo{.Name = f.name, .Top = f.path, .Base = f.base});
    }
    if (entry->folders.empty()) {
      for (const auto& [name, path] : entry->repos) s.repos.push_back(moveRepo{.Name = name, .Top = path});
    }
    if (s.repos.empty()) return Failf("{}", kNoRepository);
    if (s.worktree) s.session = fs::path(s.repos.front().Top).parent_path().string();
    if (std::string dir = p_.state->dirOf(thread_id); !dir.empty()) s.dir = dir;
    return s;
  }
  std::optional<std::string> real = host_.allowed(work_dir);
  if (work_dir.empty() || !real) return Failf("{}", kNotAllowed);
  s.dir = *real;
  Result<std::string> top = git::repoTop(ctx, s.dir);
  if (!top) return Fail(git::saidOr(top.error(), kNotInGit));
  const std::string rel = fs::path(s.dir).lexically_relative(*top).string();
  s.sub = rel == "." ? "" : rel;
  moveRepo r{.Top = *top};
  r.Base = p_.defaultBranch ? TRY(p_.defaultBranch(ctx, *top)) : "";
  Result<std::string> main = git::commonClone(ctx, *top);
  r.label = fs::path(main ? *main : *top).filename().string();
  s.repos.push_back(std::move(r));
  s.worktree = p_.state && p_.state->hasWorktree(thread_id);
  return s;
}

DeviceMoveCheck Handoff::deviceCheck(const Context& ctx, const std::string& thread_id,
                                     const std::string& work_dir, const DeviceMove& move) {
  DeviceMoveCheck c{.os = osName(), .home = homeDir(), .conversation = std::string(kSummary)};
  Result<moveShape> shape = moveShapeOf(ctx, thread_id, work_dir);
  if (!shape) {
    c.refused = shape.error().message();
    return c;
  }
  c.dir = shape->dir;
  const bool single = shape->repos.size() == 1 && shape->repos.front().Name.empty();
  devicemove::SizeTally tally;
  for (const moveRepo& repo : shape->repos) {
    RepoChecked r = repoCheck(ctx, repo, single);
    c.bytes += r.estimate;
    if (!r.record.refused.empty() && c.refused.empty()) c.refused = r.record.refused;
    for (const std::string& f : r.work.files) {
      tally.add(repo.Top + "/" + f, repo.Name.empty() ? f : repo.Name + "/" + f);
    }
    c.repos.push_back(std::move(r.record));
  }
  if (tally.total() > devicemove::kCap && c.refused.empty()) {
    c.refused = devicemove::TooLarge(tally.total(), tally.largest());
  }
  for (const SessionFileInfo& f : sessionFiles(*shape)) {
    c.bytes += f.size;
    if (c.session_files.size() < kListed) {
      c.session_files.push_back(f.rel);
    } else {
      ++c.session_files_more;
    }
  }
  devicemove::ConversationFiles conv =
      devicemove::conversationFiles(*this, move.provider, move.account, move.session_id);
  if (!conv.reason.empty()) {
    c.why = conv.reason;
  } else if (move.to_provider.empty() || move.to_provider == move.provider) {
    c.conversation = std::string(kExact);
    for (const devicemove::convFile& f : conv.files) {
      struct stat st {};
      if (::stat(f.abs.c_str(), &st) == 0) c.bytes += st.st_size;
    }
  } else {
    c.why = std::string(kOtherAgent);
  }
  return c;
}

}  // namespace varnel::handoff
