// Unpacking a downloaded archive into its folder only. libarchive reads the
// formats; every confinement check is our own, whatever the library allows.
#include <archive.h>
#include <archive_entry.h>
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

namespace varnel::agent::acpregistry {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxLinkTarget = 4096;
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

struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

Error readError(struct archive* a) {
  const char* e = archive_error_string(a);
  return Errorf("the archive cannot be read: {}", e ? e : "unknown error");
}

// The zip's central directory: for every entry name, the Unix file kinds
// stored for it. libarchive reads a pipe, socket or device entry as a
// regular file, so the kind is taken from the directory itself.
using zipKinds = std::multimap<std::string, mode_t>;

uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

Result<zipKinds> readZipKinds(const std::string& file) {
  auto bad = [](std::string_view why) { return Failf("the archive cannot be read: {}", why); };
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(sysError("open", file, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", file, errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto readAt = [&](uint64_t at, uint64_t n) -> Result<std::string> {
    if (at > size || n > size - at) return bad("its directory lies outside the file");
    std::string out(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(sysError("read", file, errno));
      if (r == 0) return bad("it ends early");
      got += static_cast<size_t>(r);
    }
    return out;
  };
  // The end record is the last 22 bytes but for its comment.
  const uint64_t tail_size = std::min<uint64_t>(size, 22 + 0xffff + 20);
  const std::string tail = TRY(readAt(size - tail_size, tail_size));
  std::optional<size_t> end;
  for (size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (le(tail, i, 4) == 0x06054b50 && i + 22 + le(tail, i + 20, 2) == tail.size()) {
      end = i;
      break;
    }
  }
  if (!end) return bad("it has no central directory");
  uint64_t count = le(tail, *end + 10, 2), dir_size = le(tail, *end + 12, 4), dir_at = le(tail, *end + 16, 4);
  if (count == 0xffff || dir_size == 0xffffffff || dir_at == 0xffffffff) {
    // Zip64: a locator just before the end record names the larger one.
    if (*end < 20 || le(tail, *end - 20, 4) != 0x07064b50) return bad("its zip64 locator is missing");
    const std::string big = TRY(readAt(le(tail, *end - 20 + 8, 8), 56));
    if (le(big, 0, 4) != 0x06064b50) return bad("its zip64 directory record is missing");
    count = le(big, 32, 8);
    dir_size = le(big, 40, 8);
    dir_at = le(big, 48, 8);
  }
  const std::string dir = TRY(readAt(dir_at, dir_size));
  zipKinds kinds;
  size_t at = 0;
  for (uint64_t n = 0; n < count; n++) {
    if (dir.size() - at < 46 || le(dir, at, 4) != 0x02014b50) return bad("its central directory is broken");
    const size_t name_len = le(dir, at + 28, 2), extra = le(dir, at + 30, 2), comment = le(dir, at + 32, 2);
    if (dir.size() - at - 46 < name_len + extra + comment) return bad("its central directory is broken");
    const bool unix_made = (le(dir, at + 4, 2) >> 8) == 3;
    const mode_t mode = unix_made ? static_cast<mode_t>(le(dir, at + 38, 4) >> 16) : 0;
    kinds.emplace(dir.substr(at + 46, name_len), mode & S_IFMT);
    at += 46 + name_len + extra + comment;
  }
  return kinds;
}

// A kind other than a file, a folder or a link (none stored: a file).
bool special(mode_t kind) { return kind != 0 && kind != S_IFREG && kind != S_IFDIR && kind != S_IFLNK; }

std::string stripDot(std::string name) {
  if (name.starts_with("./")) name.erase(0, 2);
  return name;
}

Status runLibarchive(const Context& ctx, unpacker& u, const std::string& file, bool zip, int filter) {
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (filter != ARCHIVE_FILTER_NONE && archive_read_append_filter(a.get(), filter) != ARCHIVE_OK)
      return Fail(readError(a.get()));
  }
  if (::access(file.c_str(), R_OK) != 0) return Fail(sysError("open", file, errno));
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(readError(a.get()));
  zipKinds kinds;
  if (zip) kinds = TRY(readZipKinds(file));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return OkStatus();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(readError(a.get()));
    // Between entries: an unpack given up on writes nothing more.
    TRY(ctx.Err());
    const char* raw = archive_entry_pathname(e);
    std::string name = stripDot(raw ? raw : "");
    if (!zip && (name.empty() || name == ".")) continue;
    const mode_t type = archive_entry_filetype(e);
    const mode_t perm = archive_entry_perm(e);
    if (zip && !name.ends_with("/")) {
      auto [from, to] = kinds.equal_range(raw ? raw : "");
      for (auto it = from; it != to; ++it) {
        if (special(it->second)) return Failf("{} is a kind of file Varnel does not unpack", Quote(name));
      }
    }
    auto content = [&](char* buf, size_t n) -> Result<size_t> {
      la_ssize_t got = archive_read_data(a.get(), buf, n);
      if (got < 0) return Fail(readError(a.get()));
      return static_cast<size_t>(got);
    };
    if (const char* hard = archive_entry_hardlink(e); hard && !zip) {
      TRY(u.hardlink(name, stripDot(hard), perm));
    } else if (type == AE_IFDIR || name.ends_with("/")) {
      TRY(u.dir(name));
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      std::string target = to ? to : "";
      if (zip && target.size() > kMaxLinkTarget) return Failf("a link is too long");
      TRY(u.link(name, target));
    } else if (type == AE_IFREG || type == 0) {
      TRY(u.file(name, perm, content));
    } else {
      return Failf("{} is a kind of file Varnel does not unpack", Quote(name));
    }
  }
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
    st = runLibarchive(ctx, u, file, true, ARCHIVE_FILTER_NONE);
  } else if (n.ends_with(".tar.gz") || n.ends_with(".tgz")) {
    st = runLibarchive(ctx, u, file, false, ARCHIVE_FILTER_GZIP);
  } else if (n.ends_with(".tar.bz2") || n.ends_with(".tbz2")) {
    st = runLibarchive(ctx, u, file, false, ARCHIVE_FILTER_BZIP2);
  } else if (n.ends_with(".tar")) {
    st = runLibarchive(ctx, u, file, false, ARCHIVE_FILTER_NONE);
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
