/*
 * Measures folders on disk and asks git what a checkout still holds. The disk half uses
 * std::filesystem with error codes, so a missing folder gives 0 or false instead of a
 * filesystem_error. In worktreeWork a run without an answer goes up as an error, while one that
 * git ended with a failure counts as one piece of work, so a doubt reads as "something is there".
 */
#include "internal/git/space.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "internal/base/text.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace fs = std::filesystem;

namespace {

// The whole trimmed text must be a number: "12\n" gives 12, "12x" and "" give false. `out` may be
// written even then ("12x" stores 12), so go by the result.
bool readInt(std::string_view text, std::int64_t& out) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

Result<int> submoduleUnpushed(const Context& ctx, const std::string& folder) {
  std::error_code ec;
  // Without submodules there is nothing to ask, which spares the run.
  if (!fs::exists(fs::path(folder) / ".gitmodules", ec)) return 0;
  Output o = TRY(answered(gitRun(
      ctx, folder,
      {"submodule", "foreach", "--recursive", "--quiet", "git rev-list --count HEAD --not --remotes"})));
  if (!o.ok()) return 1;
  std::int64_t sum = 0;
  for (const std::string& line : splitOn(o.out)) {
    // Counts of 2 and 3 add up to 5; a line that is no number adds nothing.
    if (std::int64_t n = 0; readInt(line, n)) sum += n;
  }
  return static_cast<int>(sum);
}

}  // namespace

std::string lastElement(const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  // "a/b/" keeps its slash when normalized and so has an empty filename; its parent "a/b" then
  // gives "b".
  if (p.filename().empty()) p = p.parent_path();
  return p.filename().string();
}

std::int64_t dirBytes(const std::string& folder) {
  std::int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A code of its own per entry: a file that vanishes meanwhile is skipped without ending the
    // walk, which `ec` would do.
    std::error_code e;
    // is_regular_file follows links, so links to files need the second test.
    if (it->is_regular_file(e) && !it->is_symlink(e)) {
      std::uintmax_t size = it->file_size(e);
      if (!e) total += static_cast<std::int64_t>(size);
    }
  }
  return total;
}

bool linkedWorktree(const std::string& folder) {
  std::error_code ec;
  return fs::symlink_status(fs::path(folder) / ".git", ec).type() == fs::file_type::regular;
}

Result<std::string> commonClone(const Context& ctx, const std::string& folder) {
  Output o = gitRun(ctx, folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!o.ok()) return Fail(o.err->error());
  fs::path common(trimSpace(o.out));
  // "/src/app/.git" gives "/src/app"; a bare "/src/app.git" is itself the answer.
  if (common.filename() == ".git") return common.parent_path().string();
  return common.string();
}

Result<Work> worktreeWork(const Context& ctx, const std::string& folder, const std::string& branch,
                          const std::vector<std::string>& heads) {
  Work w;
  Output status = TRY(answered(gitRun(ctx, folder, {"status", "--porcelain", "--ignore-submodules=none"})));
  if (!status.ok()) return Work{.changes = 1, .unpushed = 0};
  for (const std::string& line : splitOn(status.out)) {
    if (!trimSpace(line).empty()) ++w.changes;
  }
  std::vector<std::string> args = {"rev-list", "--count", "HEAD", "--not"};
  // --exclude acts on the next --branches, so it must come first. Without it the checkout's own
  // branch would reach all of HEAD and the count would be 0.
  if (!branch.empty() && branch != "HEAD") args.push_back("--exclude=" + branch);
  args.push_back("--branches");
  args.push_back("--remotes");
  for (const std::string& id : heads) {
    if (id.empty() || id.starts_with("-")) continue;
    // An id this repository lacks would make the whole rev-list fail, so it is left out.
    if (TRY(gitAsk(ctx, folder, {"cat-file", "-e", id + "^{commit}"}))) args.push_back(id);
  }
  Output count = TRY(answered(gitRun(ctx, folder, std::move(args))));
  std::int64_t n = 0;
  if (!count.ok() || !readInt(count.out, n)) {
    w.unpushed = 1;
    return w;
  }
  w.unpushed = static_cast<int>(n) + TRY(submoduleUnpushed(ctx, folder));
  return w;
}

}  // namespace varnel::git
