// Unpacking the update's zip inside its folder only. libarchive reads the
// format; every confinement check is our own. Each folder on an entry's way
// must be a real folder and the entry's own place no link, so a link that
// an earlier entry made never carries a later entry outside.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/internal/update/install.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/scope.h"

namespace varnel::desktop::update {
namespace fs = std::filesystem;
namespace {

constexpr char kOutside[] = "the update holds a file outside its folder: {}";
constexpr char kLinkOutside[] = "the update holds a link outside its folder: {}";
constexpr size_t kMaxLinkTarget = 4096;
constexpr int64_t kMaxEntry = int64_t{1} << 30;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// `p` lies strictly inside or at `root` (both clean and absolute).
bool inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  if (rel.empty()) return false;
  const std::string r = rel.string();
  return r != ".." && !r.starts_with("../");
}

// Makes every folder from the root down to `rel` (each part of it when
// `last` is true, else all but the last) as a real folder, refusing a part
// that is a link or no folder.
Status realFolders(const fs::path& root, const fs::path& rel, bool last, const std::string& name) {
  fs::path cur = root;
  std::vector<fs::path> parts;
  for (const auto& c : rel) {
    if (c.empty() || c == ".") continue;
    parts.push_back(c);
  }
  if (!last && !parts.empty()) parts.pop_back();
  for (const auto& c : parts) {
    cur /= c;
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Failf(kOutside, name);
    }
    if (errno != ENOENT) return Fail(sysError("lstat", cur.string(), errno));
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(sysError("mkdir", cur.string(), errno));
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Failf(kOutside, name);
  }
  return OkStatus();
}

// The entry's own place must not be a link already.
Status notALink(const fs::path& target, const std::string& name) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Failf(kOutside, name);
  return OkStatus();
}

Status writeFile(struct archive* a, const fs::path& target, mode_t perm) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd.valid()) return Fail(sysError("open", target.string(), errno));
  Status copied = OkStatus();
  int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      copied =
          Failf("{}: {}", target.string(), archive_error_string(a) ? archive_error_string(a) : "read error");
      break;
    }
    size_t keep = static_cast<size_t>(n);
    if (total + n > kMaxEntry) keep = static_cast<size_t>(kMaxEntry - total);
    for (size_t off = 0; off < keep;) {
      ssize_t w = ::write(fd.get(), buf + off, keep - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copied = Fail(sysError("write", target.string(), errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
    if (!copied) break;
    total += static_cast<int64_t>(keep);
    if (total >= kMaxEntry) break;
  }
  const int closed = ::close(fd.release());
  if (!copied) return copied;
  if (closed != 0) return Fail(sysError("close", target.string(), errno));
  if (::chmod(target.c_str(), perm) != 0) return Fail(sysError("chmod", target.string(), errno));
  return OkStatus();
}

}  // namespace

Status Unzip(const std::string& zip, const std::string& dest) {
  struct archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ScopeGuard free_archive([a] { archive_read_free(a); });
  if (archive_read_open_filename(a, zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(a);
    return Fail(Wrap(Error(why ? why : "cannot open"), "the update is not a zip"));
  }
  const fs::path root = fs::absolute(dest).lexically_normal();
  TRY(MakeDirs(root.string(), 0755));
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return Fail(Wrap(Error(why ? why : "bad entry"), "the update is not a zip"));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (name == "__MACOSX" || name.starts_with("__MACOSX/")) continue;
    // Joined as text, so a leading "/" stays inside the root.
    const fs::path target = fs::path(root.string() + "/" + name).lexically_normal();
    fs::path clean = target;
    if (clean.has_filename() == false && clean != root) clean = clean.parent_path();
    if (!inside(root, clean)) return Failf(kOutside, name);
    const fs::path rel = clean.lexically_relative(root);
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      TRY(notALink(clean, name));
      TRY(realFolders(root, rel, true, name));
      continue;
    }
    if (clean == root) return Failf(kOutside, name);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      std::string link = t ? t : "";
      if (link.size() > kMaxLinkTarget) link.resize(kMaxLinkTarget);
      if (link.starts_with("/") || link.empty() ||
          !inside(root, (clean.parent_path() / link).lexically_normal())) {
        return Failf(kLinkOutside, name);
      }
      TRY(realFolders(root, rel, false, name));
      TRY(notALink(clean, name));
      int rc;
      do {
        rc = ::symlink(link.c_str(), clean.c_str());
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return Fail(sysError("symlink", clean.string(), errno));
      continue;
    }
    TRY(realFolders(root, rel, false, name));
    TRY(notALink(clean, name));
    TRY(writeFile(a, clean, (archive_entry_perm(e) & 0777) | 0600));
  }
  return OkStatus();
}

}  // namespace varnel::desktop::update
