/*
 * Writes a git tree of a working copy through a private index, then lists or prints the
 * differences between two trees. snapshotOf gets its paths from readRepoPaths, seeds the index in
 * a temporary folder through reuseIndex, and runs git add and then write-tree on it. Only after
 * the tree is written is that index moved to its kept place, where the next snapshot can start
 * from it. changes and diffTrees find the top folder and hand over to changesAt and diffTreesAt,
 * which share diffArgs.
 */
#include "internal/git/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/fd.h"
#include "internal/base/fd_copy.h"
#include "internal/base/file.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace {

constexpr std::string_view kNoRepo =
    "This folder is not in a git repository, so no worktree can be made. Start the thread in the folder itself, or "
    "run `git init` there.";
constexpr std::string_view kTempPrefix = "varnel-index-";

// A fresh private folder in `dir`, or "" when none can be made there.
std::string tempDirIn(const std::string& dir) {
  // An empty `dir` would give a relative path, so the folder would be made in the process's
  // current directory.
  if (dir.empty()) return "";
  std::string templ = (std::filesystem::path(dir) / (std::string(kTempPrefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return "";
  return templ;
}

// Closes a finished copy; a failing close may mean lost data.
Status closeCopy(UniqueFd& out, const std::string& to) {
  // release() comes first so that the destructor does not close the same descriptor number again.
  if (::close(out.release()) != 0) return Failf("{}: {}", to, std::strerror(errno));
  return OkStatus();
}

}  // namespace

Result<RepoPaths> readRepoPaths(const Context& ctx, const std::string& folder) {
  // Git prints the answers in argument order, which fixes lines[0] to lines[3] below.
  // --path-format affects only the options after it, so it must stay ahead of both --git-path
  // options.
  Output o = gitRun(ctx, folder,
                    {"rev-parse", "--show-toplevel", "--path-format=absolute", "--git-path",
                     std::string(kSnapshotIndexName), "--git-path", "index", "HEAD^{commit}"});
  // An unborn HEAD makes git fail after it printed the paths; they still
  // serve.
  std::string out = o.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A carriage return goes only when a newline follows it, so "a\r\nb" becomes "a\nb" while one
  // inside a path stays.
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    joined.push_back(out[i]);
  }
  std::vector<std::string> lines = splitOn(joined);
  std::optional<std::string> top = lines.size() >= 3 ? realPath(lines[0]) : std::nullopt;
  if (!top) return Fail(o.err ? noRepoError(o.err->err, kNoRepo) : Error(std::string(kNoRepo)));
  RepoPaths p{.top = *top, .snapshot_index = lines[1], .index = lines[2]};
  // Both checks are needed: for an unborn HEAD git can echo the argument it could not resolve as a
  // fourth line, and the count alone would take that text for a commit. `head` then stays "".
  if (o.ok() && lines.size() == 4) p.head = lines[3];
  return p;
}

Status copyFile(const std::string& from, const std::string& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Failf("{}: {}", from, std::strerror(errno));
  // Without O_TRUNC, a target longer than the source would keep its old tail.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return Failf("{}: {}", to, std::strerror(errno));
  // Every snapshot copies a whole index (about 80 bytes a file) on its way
  // to the first git command: read into one growing string, that took 2-4
  // ms of the answer on a 10,000-file checkout, where the kernel's copy
  // takes about half a millisecond.
  if (std::optional<CopyFailure> f = CopyRest(in.get(), out.get()))
    return Failf("{}: {}", f->reading ? from : to, std::strerror(f->err));
  return closeCopy(out, to);
}

Status copyIndex(const std::string& from, const std::string& to) {
  struct stat st {};
  // The dates are read before the copy. If `from` is replaced in between, the copy gets a date
  // that is too old, which makes git recheck more entries, not fewer.
  if (::stat(from.c_str(), &st) != 0) return Failf("{}: {}", from, std::strerror(errno));
  TRY(copyFile(from, to));
  // utimensat takes the access time first, then the modification time. It has to follow the copy,
  // since writing sets a new modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return Failf("{}: {}", to, std::strerror(errno));
  return OkStatus();
}

Output privateGit(const Context& ctx, const std::string& top, const EnvList& env,
                  std::vector<std::string> args) {
  // Git takes -c only ahead of the subcommand, so {"add", "-A", "."} becomes "-c
  // core.splitIndex=false add -A .".
  args.insert(args.begin(), {"-c", "core.splitIndex=false"});
  return gitInput(ctx, top, env, {}, std::move(args));
}

bool reuseIndex(const Context& ctx, const std::string& top, const std::string& index, const std::string& head,
                const std::string& keep, const std::string& private_index, const std::string& index_entry) {
  // Without a commit there is no HEAD tree for read-tree to load.
  if (head.empty()) return false;
  // The kept index is tried first. Before a first snapshot it does not exist, the copy fails, and
  // the person's index is used instead.
  const bool from_kept = !keep.empty() && copyIndex(keep, private_index).has_value();
  if (!from_kept && !copyIndex(index, private_index)) return false;
  const EnvList env = {index_entry};
  // Sets the entries to HEAD's, dropping staged and unmerged ones, but keeps the recorded file
  // dates and sizes of entries that already match. Those let git add skip hashing unchanged files.
  if (!privateGit(ctx, top, env, {"read-tree", "--reset", "HEAD"}).ok()) return false;
  // A kept index was itself built from one that passed the check below or from a fresh read-tree,
  // so it carries no such marks.
  if (from_kept) return true;
  // Entries the person marked skip-worktree or assume-unchanged would hide
  // their changes from git add.
  Output o = privateGit(ctx, top, env, {"ls-files", "-v", "-z"});
  if (!o.ok()) return false;
  // Each entry is a tag, a space and a path: "H a" is a plain entry, "S a" is skip-worktree, and a
  // lowercase tag such as "h a" is assume-unchanged. One marked entry is enough to give up the
  // seed.
  for (const std::string& entry : splitOn(o.out, '\0')) {
    if (entry.empty()) continue;
    const char tag = entry[0];
    if (tag == 'S' || (tag >= 'a' && tag <= 'z')) return false;
  }
  return true;
}

Result<Snap> snapshotOf(const Context& ctx, const std::string& folder) {
  const RepoPaths p = TRY(readRepoPaths(ctx, folder));
  // The temporary folder is made next to the kept index so that the rename at the end stays on one
  // filesystem, where it replaces the old file in a single step.
  std::string dir =
      p.snapshot_index.empty() ? "" : tempDirIn(std::filesystem::path(p.snapshot_index).parent_path());
  const bool beside = !dir.empty();
  // In this fallback nothing is reused or kept: reuseIndex gets "" for `keep`, and the final
  // rename is skipped.
  if (!beside) dir = TRY(MakePrivateTempDir(kTempPrefix));
  // Runs on every return from here on, failures included. The error_code overload keeps a failed
  // removal from throwing out of the guard.
  ScopeGuard remove_dir([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  const std::string private_index = (std::filesystem::path(dir) / "index").string();
  const std::string entry = "GIT_INDEX_FILE=" + private_index;
  const EnvList env = {entry};
  // A failed reuse can leave a partly prepared or marked index behind, so the file is removed
  // before starting over. That path has no recorded dates, and git add then has to hash the files
  // again.
  if (!reuseIndex(ctx, p.top, p.index, p.head, beside ? p.snapshot_index : "", private_index, entry)) {
    ::unlink(private_index.c_str());
    // A failing read-tree leaves an empty index; git add then still
    // describes the whole working copy.
    if (!p.head.empty()) (void)privateGit(ctx, p.top, env, {"read-tree", "HEAD"});
  }
  // Running at the top folder makes "." cover the whole checkout even when `folder` is a
  // subfolder. -A also records deletions and untracked files, but not ignored ones.
  if (Output o = privateGit(ctx, p.top, env, {"add", "-A", "."}); !o.ok()) return Fail(o.err->error());
  Output w = privateGit(ctx, p.top, env, {"write-tree"});
  if (!w.ok()) return Fail(w.err->error());
  // Kept only to speed up the next snapshot: a failed move changes no result.
  if (beside) (void)::rename(private_index.c_str(), p.snapshot_index.c_str());
  return Snap{.tree = trimSpace(w.out), .top = p.top, .head = p.head};
}

// Returns a tree id, whereas Snap::head holds a commit id.
Result<std::string> head(const Context& ctx, const std::string& folder) {
  Output o = TRY(answered(gitRun(ctx, folder, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"})));
  if (!o.ok()) return std::string(kEmptyTree);
  return trimSpace(o.out);
}

// With -z a record is a tag and a path, or for renames and copies a tag, the old path and the new
// path. "R100\0old\0new\0A\0a\0" gives "new" as renamed with `i` moving from 0 to 3, then "a" as
// added with `i` ending at 5.
std::vector<ChangedFile> parseNameStatus(std::string_view out) {
  if (out.ends_with('\0')) out.remove_suffix(1);
  std::vector<ChangedFile> files;
  if (out.empty()) return files;
  const std::vector<std::string> fields = splitOn(out, '\0');
  for (size_t i = 0; i < fields.size();) {
    const std::string& tag = fields[i];
    const char c = tag.empty() ? '?' : tag[0];
    // A score follows these letters, as in R100, so only the first character is compared.
    if (c == 'R' || c == 'C') {
      // A record cut short ends the parse, and the files read so far are still returned.
      if (i + 2 >= fields.size()) break;
      files.push_back({fields[i + 2], c == 'R' ? "renamed" : "added"});
      i += 3;
      continue;
    }
    if (i + 1 >= fields.size()) break;
    // Tags without a case of their own, such as T for a type change, count as modified.
    std::string status = "modified";
    if (c == 'A') status = "added";
    if (c == 'D') status = "deleted";
    files.push_back({fields[i + 1], std::move(status)});
    i += 2;
  }
  return files;
}

namespace {
// Keeps the options, `extra` included, ahead of the two trees.
std::vector<std::string> diffArgs(std::vector<std::string> args, const std::vector<std::string>& extra,
                                  const std::string& from, const std::string& to) {
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(from);
  args.push_back(to);
  return args;
}
}  // namespace

Result<std::vector<ChangedFile>> changes(const Context& ctx, const std::string& folder,
                                         const std::string& from, const std::string& to,
                                         const std::vector<std::string>& extra) {
  return changesAt(ctx, repoTop(ctx, folder), from, to, extra);
}

Result<std::vector<ChangedFile>> changesAt(const Context& ctx, const Result<std::string>& top,
                                           const std::string& from, const std::string& to,
                                           const std::vector<std::string>& extra) {
  if (!top) return Fail(top.error());
  // -M reports a move as one R record instead of a deletion and an addition, and -z leaves unusual
  // path names unquoted.
  Output o = gitRun(ctx, *top, diffArgs({"diff", "--name-status", "-z", "-M"}, extra, from, to));
  if (!o.ok()) return Fail(o.err->error());
  return parseNameStatus(o.out);
}

DiffText cutDiff(std::string text) {
  if (text.size() <= kDiffLimit) return {std::move(text), false};
  text.resize(kDiffLimit);
  std::string clean;
  clean.reserve(text.size());
  std::string_view rest = text;
  // Each pass keeps the valid start and then skips one byte, so the loop moves on even when that
  // start is empty. A character split by the cut loses its leftover bytes here.
  while (!rest.empty()) {
    const std::string_view good = ValidUtf8Prefix(rest);
    clean.append(good);
    rest.remove_prefix(good.size());
    if (!rest.empty()) rest.remove_prefix(1);  // one byte that is not valid UTF-8
  }
  return {std::move(clean), true};
}

Result<DiffText> diffTrees(const Context& ctx, const std::string& folder, const std::string& from,
                           const std::string& to, const std::vector<std::string>& extra) {
  return diffTreesAt(ctx, repoTop(ctx, folder), from, to, extra);
}

Result<DiffText> diffTreesAt(const Context& ctx, const Result<std::string>& top, const std::string& from,
                             const std::string& to, const std::vector<std::string>& extra) {
  if (!top) return Fail(top.error());
  // The two --no options keep a person's colour setting or external diff program from changing the
  // text.
  Output o = gitRun(ctx, *top, diffArgs({"diff", "--no-color", "--no-ext-diff", "-M"}, extra, from, to));
  if (!o.ok()) return Fail(o.err->error());
  return cutDiff(std::move(o.out));
}

}  // namespace varnel::git
