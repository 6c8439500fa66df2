// Archives read entry by entry with libarchive; the kinds of a zip's
// entries are read from its own central directory.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/download/download.h"

namespace varnel::download {
namespace {

constexpr size_t kMaxLinkTarget = 4096;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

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

}  // namespace

Status Walk(const Context& ctx, const std::string& file, ArchiveFormat format, const EntryVisit& visit) {
  const bool zip = format == ArchiveFormat::kZip;
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    const int filter = format == ArchiveFormat::kTarGz    ? ARCHIVE_FILTER_GZIP
                       : format == ArchiveFormat::kTarBz2 ? ARCHIVE_FILTER_BZIP2
                                                          : ARCHIVE_FILTER_NONE;
    if (filter != ARCHIVE_FILTER_NONE && archive_read_append_filter(a.get(), filter) != ARCHIVE_OK)
      return Fail(readError(a.get()));
  }
  if (::access(file.c_str(), R_OK) != 0) return Fail(sysError("open", file, errno));
  if (archive_read_open_filename(a.get(), file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error refused = readError(a.get());
    // libarchive recognises no zip without entries: one whose own directory
    // says it holds none is the empty archive it is, and the walk visits
    // nothing.
    if (zip) {
      Result<zipKinds> kinds = readZipKinds(file);
      if (kinds && kinds->empty()) return OkStatus();
    }
    return Fail(std::move(refused));
  }
  zipKinds kinds;
  if (zip) kinds = TRY(readZipKinds(file));
  const EntryReader content = [&](char* buf, size_t n) -> Result<size_t> {
    la_ssize_t got = archive_read_data(a.get(), buf, n);
    if (got < 0) return Fail(readError(a.get()));
    return static_cast<size_t>(got);
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return OkStatus();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(readError(a.get()));
    // Between entries: a walk given up on visits nothing more.
    TRY(ctx.Err());
    const char* raw = archive_entry_pathname(e);
    Entry entry{.name = raw ? raw : "", .perm = archive_entry_perm(e)};
    if (archive_entry_size_is_set(e)) entry.size = archive_entry_size(e);
    const mode_t type = archive_entry_filetype(e);
    bool odd = false;
    if (zip && !entry.name.ends_with("/")) {
      auto [from, to] = kinds.equal_range(entry.name);
      for (auto it = from; it != to; ++it) odd = odd || special(it->second);
    }
    if (const char* hard = archive_entry_hardlink(e); hard && !zip) {
      entry.kind = EntryKind::kHardlink;
      entry.link = hard;
    } else if (odd) {
      entry.kind = EntryKind::kOther;
    } else if (type == AE_IFDIR || entry.name.ends_with("/")) {
      entry.kind = EntryKind::kDir;
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(e);
      entry.kind = EntryKind::kSymlink;
      entry.link = to ? to : "";
      if (zip && entry.link.size() > kMaxLinkTarget) return Failf("a link is too long");
    } else if (type == AE_IFREG || type == 0) {
      entry.kind = EntryKind::kFile;
    } else {
      entry.kind = EntryKind::kOther;
    }
    TRY(visit(entry, content));
  }
}

}  // namespace varnel::download
