/*
 * Lists files and searches text below a folder, each up to a limit, with `cut` telling that there
 * was more. Both run git through `stream`, which hands over its output item by item and stops git
 * as soon as the callback has enough. Outside a work tree, listing falls back to a walk of the
 * folder, while searching still uses git grep with --no-index.
 */
#include "internal/git/find.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace fs = std::filesystem;

const Error kErrBadPattern = Error::Sentinel("That is not a valid regular expression.");

namespace {

constexpr size_t kReadBuffer = 64 * 1024;

// Asked about folders only, so a plain file named "build" is still listed. Names must match
// exactly.
bool listSkipped(std::string_view name) {
  for (std::string_view s : {".git", "node_modules", ".venv", "vendor", "target", "dist", "build"}) {
    if (name == s) return true;
  }
  return false;
}

// from_chars reads a minus sign, hence the check for negative values. `out` may be written even
// when the answer is false: "12x" stores 12 first.
bool wholeNumber(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

// Walks `dir` in lexical order, listing files until the list is full.
// False once it stopped at the limit.
bool walk(const std::string& top, const std::string& rel, size_t limit, Listed& out) {
  const std::string dir = rel.empty() ? top : top + "/" + rel;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that can't be opened is passed over and the walk goes on.
  if (ec) return true;
  std::vector<std::pair<std::string, bool>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // The link itself is looked at, not its target. A link to a folder is therefore listed like a
    // file and never entered, so a loop of links can't trap the walk.
    fs::file_status st = it->symlink_status(sec);
    if (sec) continue;
    entries.emplace_back(it->path().filename().string(), fs::is_directory(st));
  }
  // Order holds per folder, not over whole paths: the files in "a" come before "a.txt", though
  // "a.txt" sorts before "a/b" as text.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    if (is_dir) {
      if (listSkipped(name)) continue;
      if (!walk(top, path, limit, out)) return false;
      continue;
    }
    // Tested before adding, so `cut` is set only when a further file exists: two files with a
    // limit of 2 give a full list that is not cut.
    if (out.paths.size() >= limit) {
      out.cut = true;
      return false;
    }
    out.paths.push_back(path);
  }
  return true;
}

}  // namespace

Result<bool> inGit(const Context& ctx, const std::string& folder) {
  Output o = TRY(answered(gitRun(ctx, folder, {"rev-parse", "--is-inside-work-tree"})));
  // Both tests are needed: inside a .git folder the command succeeds but prints "false".
  return o.ok() && trimSpace(o.out) == "true";
}

// `each` gets a view into the buffer that is valid only during the call, and returns false to
// stop. Empty items are not passed on. A code of -1 means that the process could not be started or
// waited for.
Streamed stream(const Context& ctx, const std::string& folder, std::vector<std::string> args, char sep,
                const std::function<bool(std::string_view)>& each) {
  Command c = gitCommand(ctx, folder, {}, std::move(args));
  // A context of its own lets an early stop end this git without cancelling the caller's work.
  ScopedContext run(WithCancel(ctx));
  ProcessOptions po{.argv = c.argv, .env = c.env, .dir = c.dir, .group = ProcessGroup::kNewGroup};
  po.pipe_stdout = true;
  po.cancel_grace = kWaitDelay;
  po.wait_delay = kWaitDelay;
  Streamed s;
  Result<std::unique_ptr<Process>> started = Process::Start(run, std::move(po));
  if (!started) {
    s.code = -1;
    s.err = Fail(started.error());
    return s;
  }
  Process& p = **started;
  std::string pending;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(p.StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (s.stopped) continue;  // the rest is read and thrown away while git stops
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find(sep, start)) != std::string::npos; start = end + 1) {
      std::string_view item(pending.data() + start, end - start);
      if (item.empty()) continue;
      if (!each(item)) {
        s.stopped = true;
        run.Cancel();
        break;
      }
    }
    // An unfinished item stays for the next read: "ab" and a separator followed by "c" hands over
    // "ab" and keeps "c". After a stop nothing is kept.
    pending.erase(0, s.stopped ? pending.size() : start);
  }
  // The last item may come without a separator after it.
  if (!s.stopped && !pending.empty() && !each(pending)) s.stopped = true;
  Result<ExitStatus> status = p.Wait();
  // A git stopped on purpose may end with a failure status, which must not be reported as an
  // error.
  if (s.stopped) return s;
  if (!status) {
    s.code = -1;
    s.err = Fail(status.error());
  } else if (!status->Ok()) {
    s.code = status->code;
    s.err =
        Fail(GitError{.args = c.args, .err = Error(status->String()), .stderr_text = trimSpace(p.ErrorTail())}
                 .error());
  }
  return s;
}

Result<Listed> listFilesUpTo(const Context& ctx, const std::string& folder, size_t limit) {
  Listed out;
  if (TRY(inGit(ctx, folder))) {
    // -c and -o together give tracked and untracked files, --exclude-standard leaves out ignored
    // untracked ones, and -z keeps unusual names unquoted.
    Streamed s = stream(ctx, folder, {"ls-files", "-co", "--exclude-standard", "-z"}, '\0',
                        [&](std::string_view item) {
                          if (out.paths.size() >= limit) {
                            out.cut = true;
                            return false;
                          }
                          out.paths.emplace_back(item);
                          return true;
                        });
    if (!s.err) return Fail(s.err.error());
    return out;
  }
  std::error_code ec;
  // The walk passes quietly over what it can't open, so without this check a missing folder would
  // look like an empty one.
  if (!fs::is_directory(folder, ec)) return Failf("{} is not a folder", folder);
  (void)walk(folder, "", limit, out);  // false only says it stopped at the limit
  return out;
}

Result<Searched> searchFilesUpTo(const Context& ctx, const std::string& folder, const std::string& query,
                                 bool match_case, bool word, bool regex, size_t limit) {
  std::vector<std::string> args = {"grep", "-n", "--column", "-I", "-z", "--no-color"};
  args.push_back(TRY(inGit(ctx, folder)) ? "--untracked" : "--no-index");
  if (!match_case) args.push_back("-i");
  if (word) args.push_back("-w");
  args.push_back(regex ? "-E" : "-F");
  // -e makes git take the query as the pattern even when it starts with "-".
  args.push_back("-e");
  args.push_back(query);
  Searched out;
  Streamed s = stream(ctx, folder, std::move(args), '\n', [&](std::string_view line) {
    std::optional<SearchMatch> m = parseMatch(line);
    if (!m) return true;
    if (out.matches.size() >= limit) {
      out.cut = true;
      return false;
    }
    out.matches.push_back(std::move(*m));
    return true;
  });
  // `err` holds a success here, also when the search was stopped at the limit.
  if (s.err) return out;
  if (s.code == 1) return out;  // nothing found
  // Git exits with 128 on a fatal error. In regex mode that is answered as a bad pattern; in plain
  // text mode git's own error is passed on.
  if (s.code == 128 && regex) return Fail(kErrBadPattern);
  return Fail(s.err.error());
}

std::optional<SearchMatch> parseMatch(std::string_view line) {
  std::vector<std::string_view> parts;
  // Only the first three NULs split the line: "a.cc", "12", "5", "int x;" give path, line, column
  // and text. With fewer than four parts the line is no match and the search skips it.
  while (parts.size() < 3) {
    size_t nul = line.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(line.substr(0, nul));
    line.remove_prefix(nul + 1);
  }
  parts.push_back(line);
  if (parts.size() != 4) return std::nullopt;
  SearchMatch m;
  if (!wholeNumber(parts[1], m.line) || !wholeNumber(parts[2], m.column)) return std::nullopt;
  m.path = std::string(parts[0]);
  m.text = cutText(parts[3]);
  return m;
}

std::string cutText(std::string_view text) {
  while (text.ends_with('\r')) text.remove_suffix(1);
  // The cut comes before undecodable bytes are dropped, so the result can be shorter than the
  // limit but never longer.
  text = CutUtf8(text, kMaxMatchText);
  std::string out;
  for (std::string_view rest = text; !rest.empty();) {
    Rune r = DecodeRune(rest);
    if (!IsBadByte(r)) out.append(rest.substr(0, r.width));
    rest.remove_prefix(r.width);
  }
  return out;
}

}  // namespace varnel::git
