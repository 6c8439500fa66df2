/*
 * Replaces files atomically, reads them with a size limit, and finds or creates folders. An atomic
 * write goes through a temporary file beside the target: open, set the mode, write, flush if
 * asked, close, rename, and a scope guard removes the temporary file if a step fails. System call
 * errors mostly pass through pathError, which lets callers recognise a missing file by identity
 * instead of by text.
 */
#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"

namespace varnel {

const Error kErrNotExist = Error::Sentinel("file does not exist");

namespace {

// "open <path>: No such file or directory", keeping kErrNotExist inside
// for ENOENT so callers can test for it.
Error pathError(std::string_view op, const std::string& path, int err) {
  std::string msg = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error::WithCause(std::move(msg), kErrNotExist);
  return Error(std::move(msg));
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A trailing slash is not dropped first:
// "/a/b/" gives "/a/b".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view data) {
  // A write may take only part of the data, so the view shrinks by n until nothing is left. Empty
  // data makes no call at all.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Opens the temporary file of an atomic write; gives its name in `temp`.
Result<UniqueFd> openTemp(const std::string& path, const std::string& dir, const WriteOptions& opts,
                          std::string& temp) {
  if (opts.temp_name == TempName::kFixed) {
    temp = path + (opts.temp_suffix.empty() ? std::string(".tmp") : opts.temp_suffix);
    // Whatever holds the name (a file a killed save left behind, or a link
    // planted there) goes first, and the file is made anew: nothing is
    // written through a name that leads elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(pathError("remove", temp, errno));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (fd < 0) return Fail(pathError("open", temp, errno));
    return UniqueFd(fd);
  }
  std::string prefix = opts.temp_prefix;
  if (prefix.empty()) {
    std::string stem = baseOf(path);
    const size_t dot = stem.rfind('.');
    // Only the last extension goes: "settings.json" gives ".settings-" and "a.tar.gz" gives
    // ".a.tar-". A dot in first place is not an extension, so ".env" gives "..env-".
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    prefix = "." + stem + "-";
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir + "/" + prefix + RandomHex(8) + opts.temp_suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (fd >= 0) return UniqueFd(fd);
    // Only a name that is already taken earns another try with new random text; other errors would
    // come back the same.
    if (errno != EEXIST) return Fail(pathError("open", temp, errno));
  }
  return Fail(pathError("open", temp, EEXIST));
}

// Held across a write through a fixed temporary name.
Mutex& fixedTempMutex() {
  static auto* mu = new Mutex();  // never destroyed: a save may run during exit
  return *mu;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = dirOf(path);
  std::optional<MutexLock> one_at_a_time;
  // The lock is taken before openTemp, which unlinks whatever holds the fixed name, and is kept
  // until return. Otherwise a second save could remove the file this one is still writing. One
  // mutex serves all paths, so fixed-name saves of different files wait for each other too.
  if (opts.temp_name == TempName::kFixed) one_at_a_time.emplace(fixedTempMutex());
  std::string temp;
  UniqueFd file = TRY(openTemp(path, dir, opts, temp));
  // Declared after the lock and the descriptor, so on failure it runs first: the name is unlinked
  // while the lock is still held. If openTemp fails, no file was made and the guard is not needed.
  ScopeGuard remove_temp([&] { ::unlink(temp.c_str()); });
  const auto failed = [&](std::string_view op, int err) { return Fail(pathError(op, temp, err)); };
  // The umask may have narrowed the mode; the file gets exactly opts.mode.
  if (::fchmod(file.get(), opts.mode) != 0) return failed("chmod", errno);
  if (const int err = writeAll(file.get(), data); err != 0) return failed("write", err);
  const bool durable = opts.flush == Flush::kToDisk;
  // The content must reach the disk before the rename does, or a crash could leave the final name
  // on a file without its data.
  if (durable && ::fsync(file.get()) != 0) return failed("sync", errno);
  // Closed by hand instead of by the destructor, because a late write error can show up here and
  // must stop the rename.
  if (const int err = file.Close(); err != 0) return failed("close", err);
  // Both names are in one folder, so the rename stays within one directory and replaces the target
  // in a single step. The error names the target, unlike the earlier steps, which name the
  // temporary file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return Fail(pathError("rename", path, errno));
  // The temporary name is gone after the rename, so there is nothing left to remove.
  remove_temp.Dismiss();
  if (!durable) return OkStatus();
  // The rename is durable only once the folder is on disk too.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return OkStatus();
}

bool LeftEmptyByCrash(std::string_view content) {
  // Empty content gives npos and so counts as left by a crash, as do zero bytes alone. One other
  // byte anywhere makes it false.
  return content.find_first_not_of('\0') == std::string_view::npos;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  UniqueFd file(fd);
  return ReadOpen(file.get(), path, limit);
}

Result<std::string> ReadOpen(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past limit. A file of exactly limit bytes
    // passes: with limit 5, five bytes are returned and six fail. Counting the bytes read, not a
    // size asked for beforehand, also covers a file that grows meanwhile.
    if (out.size() + static_cast<size_t>(n) > limit)
      return Failf("read {}: larger than {} bytes", path, limit);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted by byte value.
  std::sort(names.begin(), names.end());
  return names;
}

std::string FreePath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return path;
  for (int n = 2;; ++n) {
    // The number goes after any extension: "notes.txt" becomes "notes.txt-2".
    std::string next = path + "-" + std::to_string(n);
    if (::lstat(next.c_str(), &st) != 0) return next;
  }
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Failf("mkdir: empty path");
  struct stat st;
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  const std::string parent = dirOf(path);
  // Parents are made first. The recursion ends at an existing folder, at "/" or at ".": for "a/b"
  // it makes "a", whose parent "." is left alone.
  if (parent != path && parent != "." && parent != "/") TRY(MakeDirs(parent, mode));
  // EEXIST is let through because another process may have made the folder since the first stat,
  // or because a trailing slash had the recursion make it. The stat below then confirms that it is
  // a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(pathError("mkdir", path, errno));
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(pathError("mkdir", path, ENOTDIR));
  return OkStatus();
}

Result<std::string> MakePrivateTempDir(std::string_view prefix) {
  // A slash would let the prefix choose another folder, as "../escape" would.
  if (prefix.find('/') != std::string_view::npos)
    return Failf("mkdtemp: prefix {} holds a path separator", prefix);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are then cut, but a lone "/" stays.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = base + "/" + std::string(prefix) + RandomHex(8);
    // mkdir never follows or reuses an existing name, so the folder is ours.
    if (::mkdir(dir.c_str(), 0700) == 0) {
      ::chmod(dir.c_str(), 0700);
      return dir;
    }
    if (errno != EEXIST) return Fail(pathError("mkdir", dir, errno));
  }
  return Failf("mkdtemp {}: no free name", base);
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r can return 0 with found null when the user has no entry, so both are tested. The
  // pw_dir text lives in buf and is copied into the result before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return "/";
}

std::string UserConfigDir() {
#if defined(__APPLE__)
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/Library/Application Support";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only a value starting with a slash is taken; an empty or relative one falls through to the
  // home folder.
  if (xdg && *xdg == '/') return xdg;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.config";
#endif
}

}  // namespace varnel
