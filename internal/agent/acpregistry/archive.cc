// Unpacking a downloaded archive into its folder only. The shared walk
// reads the formats; every confinement check is our own, whatever the
// library allows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/base/scope.h"
#include "internal/download/download.h"

namespace varnel::agent::acpregistry {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxLinkDepth = 40;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The path with every link on the way resolved as the file system follows
// them; the part that does not exist is appended as written.
Result<std::string> resolve(const std::string& path, int depth = 0) {
  if (depth > kMaxLinkDepth) return Failf("{}: too many levels of symbolic links", path);
  fs::path cur = "/";
  fs::path p(path);
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / c;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // Only a part that does not exist is appended as written; any other
      // failure (a path too long to name) would let a link go unfollowed.
      if (errno != ENOENT && errno != ENOTDIR) return Fail(sysError("lstat", next.string(), errno));
      // The rest does not exist: it is appended as written.
      for (size_t j = i; j < parts.size(); j++) cur /= parts[j];
      return cur.lexically_normal().string();
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
      if (n < 0) return Fail(sysError("readlink", next.string(), errno));
      fs::path t(std::string(buf, static_cast<size_t>(n)));
      std::string resolved = TRY(resolve(t.is_absolute() ? t.string() : (cur / t).string(), depth + 1));
      cur = resolved;
    } else {
      cur = next;
    }
  }
  return cur.lexically_normal().string();
}

// A folder made under the root and kept inside it: an open handle, so the
// next element is made and opened from it in constant time whatever the
// depth, and its real path, for the lexical checks and the messages.
struct folder {
  UniqueFd fd;
  std::string real;
};

// Where an entry goes: its resolved parent folder and its last name.
struct place {
  folder parent;
  std::string leaf;
  std::string path() const { return parent.real + "/" + leaf; }
};

class unpacker {
 public:
  unpacker(std::string root, std::int64_t budget) : root_(std::move(root)), left_(budget) {}

  Status file(const std::string& name, mode_t mode,
              const std::function<Result<size_t>(char*, size_t)>& read) {
    struct place at = TRY(target(name));
    const std::string place = at.path();
    const mode_t m = (mode & 0755) | 0600;
    UniqueFd fd(::openat(at.parent.fd.get(), at.leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m));
    if (!fd) return Fail(sysError("open", place, errno));
    if (::fchmod(fd.get(), m) != 0) return Fail(sysError("chmod", place, errno));
    std::int64_t written = 0;
    char buf[64 * 1024];
    Status copied = OkStatus();
    for (;;) {
      auto n = read(buf, sizeof buf);
      if (!n) {
        copied = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      written += static_cast<std::int64_t>(*n);
      if (written > left_) break;  // one byte past the budget is enough to know
      std::string_view data(buf, *n);
      while (!data.empty()) {
        ssize_t w = ::write(fd.get(), data.data(), data.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copied = Fail(sysError("write", place, errno));
          break;
        }
        data.remove_prefix(static_cast<size_t>(w));
      }
      if (!copied) break;
    }
    int closed = fd.Close();
    if (!copied) return copied;
    if (closed != 0) return Fail(sysError("close", place, closed));
    if (written > left_) return Failf("it unpacks to more than Varnel takes");
    left_ -= written;
    return OkStatus();
  }

  Status dir(const std::string& name) {
    auto clean = cleanRel(name);
    if (!clean) return Failf("{} leaves the folder", Quote(name));
    TRY(makeDirs(*clean, name, "made"));
    return OkStatus();
  }

  Status link(const std::string& name, std::string to) {
    std::replace(to.begin(), to.end(), '\\', '/');
    auto outside = [&] { return Failf("{} is a link to {}, outside the folder", Quote(name), Quote(to)); };
    if (to.empty() || to[0] == '/' || (to.size() > 1 && to[1] == ':')) return outside();
    struct place at = TRY(target(name));
    std::string joined = (fs::path(at.parent.real) / to).lexically_normal().string();
    if (!within(root_, joined)) return outside();
    for (;;) {
      if (::symlinkat(to.c_str(), at.parent.fd.get(), at.leaf.c_str()) == 0) return OkStatus();
      if (errno == EINTR) continue;
      return Failf("symlink {} {}: {}", to, at.path(), std::strerror(errno));
    }
  }

  Status hardlink(const std::string& name, const std::string& to, mode_t mode) {
    auto outside = [&] { return Failf("{} is a link to {}, outside the folder", Quote(name), Quote(to)); };
    auto clean = cleanRel(to);
    if (!clean) return outside();
    std::error_code ec;
    fs::path real = fs::canonical(fs::path(root_) / *clean, ec);
    if (ec || !within(root_, real.string())) return outside();
    UniqueFd src(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return Fail(sysError("open", real.string(), errno));
    return file(name, mode, [&](char* buf, size_t n) -> Result<size_t> {
      for (;;) {
        ssize_t got = ::read(src.get(), buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(sysError("read", real.string(), errno));
        return static_cast<size_t>(got);
      }
    });
  }

  // Every link, resolved as the file system follows it, stays inside.
  Status verifyLinks() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      std::error_code rl;
      fs::path to = fs::read_symlink(it->path(), rl);
      if (rl) return Failf("readlink {}: {}", path, rl.message());
      if (to.is_absolute()) return Failf("{} is a link outside the folder", Quote(path));
      std::string resolved = TRY(resolve(path));
      if (!within(root_, resolved))
        return Failf("{} is a link outside the folder", Quote(it->path().filename().string()));
    }
    if (ec) return Failf("walk {}: {}", root_, ec.message());
    return OkStatus();
  }

  std::string root() const { return root_; }

 private:
  // The place of an entry: its parent made and resolved inside the root.
  Result<place> target(const std::string& name) {
    auto clean = cleanRel(name);
    if (!clean) return Failf("{} leaves the folder", Quote(name));
    if (++placed_ > kMaxEntries) return Failf("it holds too many files");
    fs::path rel(*clean);
    folder parent = TRY(makeDirs(rel.parent_path().string(), name, "written"));
    return place{std::move(parent), rel.filename().string()};
  }

  // Makes the folders of `rel` under the root one at a time, each resolved
  // through its links and kept inside before the next is made, so no folder
  // is ever made outside. Each element is made and opened from the handle
  // of the one before, so the walk costs the same for every element however
  // deep it lies; only a link is resolved by its path. Gives the resolved
  // folder.
  Result<folder> makeDirs(const std::string& rel, const std::string& name, std::string_view how) {
    folder cur{UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), root_};
    if (!cur.fd) return Fail(sysError("open", root_, errno));
    auto through = [&] { return Failf("{} is {} through a link", Quote(name), how); };
    for (const auto& element : fs::path(rel)) {
      const std::string c = element.string();
      if (c.empty() || c == ".") continue;
      std::string next = cur.real + "/" + c;
      // Deeper than the system can name: refused here, as making it by its
      // path would be, before anything is made that the checks after the
      // unpack could not reach.
      if (next.size() >= PATH_MAX) return Fail(sysError("mkdir", next, ENAMETOOLONG));
      if (::mkdirat(cur.fd.get(), c.c_str(), 0755) != 0 && errno != EEXIST)
        return Fail(sysError("mkdir", next, errno));
      struct stat st;
      if (::fstatat(cur.fd.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return through();
      if (S_ISDIR(st.st_mode)) {
        // A folder, not a link: it lies inside because its parent does.
        UniqueFd fd(::openat(cur.fd.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return through();
        cur = folder{std::move(fd), std::move(next)};
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return through();
      Result<std::string> real = resolve(next);
      if (!real || !within(root_, *real)) return through();
      UniqueFd fd(::open(real->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return through();
      cur = folder{std::move(fd), std::move(*real)};
    }
    return cur;
  }

  const std::string root_;
  std::int64_t left_;
  size_t placed_ = 0;
};

std::string stripDot(std::string name) {
  if (name.starts_with("./")) name.erase(0, 2);
  return name;
}

// Places each entry inside the root, or refuses the archive.
Status unpackArchive(const Context& ctx, unpacker& u, const std::string& file,
                     download::ArchiveFormat format) {
  const bool zip = format == download::ArchiveFormat::kZip;
  return download::Walk(ctx, file, format,
                        [&](const download::Entry& e, const download::EntryReader& content) -> Status {
                          std::string name = stripDot(e.name);
                          if (!zip && (name.empty() || name == ".")) return OkStatus();
                          switch (e.kind) {
                            case download::EntryKind::kHardlink:
                              return u.hardlink(name, stripDot(e.link), e.perm);
                            case download::EntryKind::kDir:
                              return u.dir(name);
                            case download::EntryKind::kSymlink:
                              return u.link(name, e.link);
                            case download::EntryKind::kFile:
                              return u.file(name, e.perm, content);
                            case download::EntryKind::kOther:
                              break;
                          }
                          return Fail(Errorf("{} is a kind of file Varnel does not unpack", Quote(name)));
                        });
}

}  // namespace

Result<std::string> cleanRel(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  auto refuse = [&] { return Failf("{} is not a path inside the folder", Quote(path)); };
  if (p.empty() || p[0] == '/' || (p.size() > 1 && p[1] == ':') || p.find('\0') != std::string::npos)
    return refuse();
  std::string clean = fs::path(p).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with("/")) clean.pop_back();
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.empty()) return refuse();
  return clean;
}

bool within(std::string_view base, std::string_view p) {
  fs::path rel = fs::path(p).lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  if (rel.empty()) return false;
  std::string r = rel.string();
  return r != ".." && !r.starts_with("../");
}

Status unpack(const Context& ctx, const std::string& file, const std::string& name, const std::string& dest,
              const std::string& program, std::int64_t budget) {
  std::error_code ec;
  fs::path root = fs::canonical(dest, ec);
  if (ec) return Failf("realpath {}: {}", dest, ec.message());
  unpacker u(root.string(), budget);
  const std::string n = lower(name);
  Status st = OkStatus();
  if (n.ends_with(".zip")) {
    st = unpackArchive(ctx, u, file, download::ArchiveFormat::kZip);
  } else if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) {
    st = unpackArchive(ctx, u, file, download::ArchiveFormat::kTarGz);
  } else if (n.ends_with(".tar.bz2") || n.ends_with(".tbz2")) {
    st = unpackArchive(ctx, u, file, download::ArchiveFormat::kTarBz2);
  } else if (n.ends_with(".tar")) {
    st = unpackArchive(ctx, u, file, download::ArchiveFormat::kTar);
  } else {
    for (const char* ext : {".dmg", ".pkg", ".msi", ".gz", ".xz", ".7z"}) {
      if (n.ends_with(ext)) return Failf("its archive format is not one Varnel unpacks");
    }
    UniqueFd src(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) return Fail(sysError("open", file, errno));
    st = u.file(program, 0755, [&](char* buf, size_t len) -> Result<size_t> {
      for (;;) {
        ssize_t got = ::read(src.get(), buf, len);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(sysError("read", file, errno));
        return static_cast<size_t>(got);
      }
    });
  }
  TRY(st);
  return u.verifyLinks();
}

}  // namespace varnel::agent::acpregistry
