/*
 * Does file work under one root folder without following links below it. ConfinedRoot holds the
 * root open as a descriptor, and its methods go through parent, which checks the name and opens
 * one folder at a time, giving the last folder and the last element. The final system call then
 * works on that pair, so renaming a folder on the way cannot redirect it. Failures carry a cause
 * that NotThere and RefusedName test for.
 */
#include "internal/base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/base/file.h"

namespace varnel {
namespace {

// O_NOFOLLOW guards only the last element of a path, which is why folders are opened one element
// at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const Error kErrRefusedName = Error::Sentinel("the name is refused");

// Errors outside these groups get no cause, so neither NotThere nor RefusedName holds for them.
Error sysError(std::string_view op, std::string_view name, int err) {
  std::string msg = fmt::format("{} {}: {}", op, name, std::strerror(err));
  if (err == ENOENT) return Error::WithCause(std::move(msg), kErrNotExist);
  if (err == EEXIST || err == ELOOP || err == ENOTDIR)
    return Error::WithCause(std::move(msg), kErrRefusedName);
  return Error(std::move(msg));
}

// "a/b" gives "a" and "b". An empty name or a leading, doubled or trailing slash yields an empty
// element and is refused. A zero byte is refused because c_str() would end the name there.
Result<std::vector<std::string>> elements(std::string_view name) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t slash = name.find('/', at);
    std::string_view e = name.substr(at, slash - at);
    if (e.empty() || e == "." || e == ".." || e.find('\0') != std::string_view::npos) {
      return Fail(Error::WithCause(fmt::format("{} is not a name inside the folder", name), kErrRefusedName));
    }
    out.emplace_back(e);
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

// Removes the folder `name` in `dir_fd` and everything in it, never
// following a link.
Status removeTree(int dir_fd, const std::string& name, std::string_view shown) {
  const int fd = ::openat(dir_fd, name.c_str(), kDirFlags);
  if (fd < 0) return Fail(sysError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first, as close may change errno. Once fdopendir succeeds the stream owns the
    // descriptor, and closedir closes it.
    const int e = errno;
    ::close(fd);
    return Fail(sysError("read", shown, e));
  }
  // All names are read before anything is removed, so the removals cannot disturb the listing.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Status st;
  for (const auto& n : names) {
    // Without AT_REMOVEDIR this removes files and links themselves, never a link's target. An
    // entry that has already gone counts as removed.
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Systems differ in the error for unlinking a folder: Linux gives EISDIR, POSIX names EPERM.
    if (errno != EISDIR && errno != EPERM) {
      st = Fail(sysError("remove", shown, errno));
      break;
    }
    if (st = removeTree(::dirfd(d), n, shown); !st) break;
  }
  ::closedir(d);
  if (!st) return st;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(sysError("remove", shown, errno));
  }
  return OkStatus();
}

}  // namespace

bool NotThere(const Error& err) { return err.Is(kErrNotExist); }

bool RefusedName(const Error& err) { return err.Is(kErrRefusedName); }

// `dir` itself may be a link, as O_NOFOLLOW is left out here.
Result<ConfinedRoot> ConfinedRoot::Open(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(sysError("open", dir, errno));
  return ConfinedRoot(dir, std::move(fd));
}

// For "a/b/c" this opens a, then b, and returns b's descriptor with "c", which is not looked at. A
// negative mode creates no folders.
Result<std::pair<UniqueFd, std::string>> ConfinedRoot::parent(std::string_view name, int mode) const {
  std::vector<std::string> parts = TRY(elements(name));
  // A duplicate, so that replacing `at` in the loop does not close the root's own descriptor.
  UniqueFd at(::dup(fd_.get()));
  if (!at) return Fail(sysError("open", dir_, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& p = parts[i];
    // EEXIST may also mean a file or a link; the open below tells them apart.
    if (mode >= 0 && ::mkdirat(at.get(), p.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Fail(sysError("mkdir", name, errno));
    }
    UniqueFd next(::openat(at.get(), p.c_str(), kDirFlags));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Fail(
            Error::WithCause(fmt::format("{}: {} is a link or not a folder", name, p), kErrRefusedName));
      }
      return Fail(sysError("open", name, errno));
    }
    at = std::move(next);
  }
  return std::pair{std::move(at), std::move(parts.back())};
}

// For "a/b/c" this makes a and b but not c.
Status ConfinedRoot::MakeParents(std::string_view name, mode_t mode) const {
  (void)TRY(parent(name, static_cast<int>(mode)));
  return OkStatus();
}

Result<UniqueFd> ConfinedRoot::Create(std::string_view name, mode_t mode) const {
  auto [dir, last] = TRY(parent(name, -1));
  // O_EXCL makes an existing entry fail, even a dangling link, and sysError reports that as a
  // refused name.
  UniqueFd fd(::openat(dir.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Fail(sysError("create", name, errno));
  return fd;
}

Status ConfinedRoot::Symlink(std::string_view name, std::string_view target) const {
  auto [dir, last] = TRY(parent(name, -1));
  // The target is stored as given; parent will not walk through the link later.
  if (::symlinkat(std::string(target).c_str(), dir.get(), last.c_str()) != 0) {
    return Fail(sysError("link", name, errno));
  }
  return OkStatus();
}

Status ConfinedRoot::Remove(std::string_view name) const {
  auto held = parent(name, -1);
  if (!held) {
    // With a parent folder missing there is nothing to remove, which counts as success.
    if (NotThere(held.error())) return OkStatus();
    return Fail(held.error());
  }
  auto& [dir, last] = *held;
  if (::unlinkat(dir.get(), last.c_str(), 0) == 0 || errno == ENOENT) return OkStatus();
  if (errno != EISDIR && errno != EPERM) return Fail(sysError("remove", name, errno));
  return removeTree(dir.get(), last, name);
}

Result<struct stat> ConfinedRoot::Stat(std::string_view name) const {
  auto [dir, last] = TRY(parent(name, -1));
  struct stat st {};
  // A link is described itself, not what it points to.
  if (::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(sysError("stat", name, errno));
  }
  return st;
}

}  // namespace varnel
