#include "internal/devicemove/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/fd.h"

namespace varnel::devicemove {
namespace {

constexpr size_t kChunk = 65536;

std::string zlibText(const z_stream& z, int code) {
  if (z.msg) return z.msg;
  return fmt::format("zlib error {}", code);
}

// The entry's data of a file that may be growing: exactly `size` bytes.
Status copyExactly(struct archive* a, int fd, int64_t size, const std::string& path, char* buf) {
  while (size > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size, kChunk));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("read {}: {}", path, std::strerror(errno));
    if (n == 0) return Failf("{} became shorter while it was packed", path);
    for (ssize_t at = 0; at < n;) {
      const la_ssize_t w = archive_write_data(a, buf + at, static_cast<size_t>(n - at));
      if (w < 0) return Fail(Error(""));
      at += w;
    }
    size -= n;
  }
  return OkStatus();
}

}  // namespace

const Error kErrNotGzip = Error::Sentinel("devicemove: no gzip header");

// --- gzip -------------------------------------------------------------------

GzipWriter::GzipWriter(Writer& out) : out_(out), z_(std::make_unique<z_stream>()), buf_(new char[kChunk]) {
  // 15 + 16: a gzip header and trailer around the deflate stream.
  ok_ = deflateInit2(z_.get(), 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ok_) deflateEnd(z_.get());
}

Status GzipWriter::pump(int flush) {
  for (;;) {
    z_->next_out = reinterpret_cast<Bytef*>(buf_.get());
    z_->avail_out = kChunk;
    const int rc = deflate(z_.get(), flush);
    if (rc == Z_STREAM_ERROR) return Failf("gzip: {}", zlibText(*z_, rc));
    const size_t made = kChunk - z_->avail_out;
    if (made > 0) TRY(out_.Write(std::string_view(buf_.get(), made)));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_->avail_in == 0 && z_->avail_out != 0)) return OkStatus();
  }
}

Status GzipWriter::Write(std::string_view data) {
  if (!ok_) return Failf("gzip: the compressor could not start");
  if (closed_) return Failf("gzip: written after its end");
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = static_cast<uInt>(n);
    TRY(pump(Z_NO_FLUSH));
    data.remove_prefix(n);
  }
  return OkStatus();
}

Status GzipWriter::Close() {
  if (!ok_) return Failf("gzip: the compressor could not start");
  if (closed_) return OkStatus();
  closed_ = true;
  z_->next_in = nullptr;
  z_->avail_in = 0;
  return pump(Z_FINISH);
}

struct GzipReader::State {
  z_stream z{};
  gz_header head{};
  bool ok = false;
  bool in_end = false;
  bool ended = false;
  std::unique_ptr<char[]> in{new char[kChunk]};
};

GzipReader::GzipReader(Reader& in) : in_(in), s_(std::make_unique<State>()) {
  s_->ok = inflateInit2(&s_->z, 15 + 16) == Z_OK;
  if (s_->ok) inflateGetHeader(&s_->z, &s_->head);
}

GzipReader::~GzipReader() {
  if (s_->ok) inflateEnd(&s_->z);
}

Result<size_t> GzipReader::Read(std::span<char> into) {
  State& s = *s_;
  if (!s.ok) return Failf("gzip: the decompressor could not start");
  if (s.ended || into.empty()) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(into.data());
  s.z.avail_out = static_cast<uInt>(std::min<size_t>(into.size(), 1u << 30));
  const uInt room = s.z.avail_out;
  while (s.z.avail_out == room) {
    if (s.z.avail_in == 0 && !s.in_end) {
      const size_t n = TRY(in_.Read(std::span<char>(s.in.get(), kChunk)));
      if (n == 0) s.in_end = true;
      s.z.next_in = reinterpret_cast<Bytef*>(s.in.get());
      s.z.avail_in = static_cast<uInt>(n);
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      s.ended = true;
      break;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      if (s.head.done != 1) return Fail(Error::WithCause("gzip: " + zlibText(s.z, rc), kErrNotGzip));
      return Failf("gzip: {}", zlibText(s.z, rc));
    }
    if (s.in_end && s.z.avail_in == 0 && s.z.avail_out == room) {
      if (s.head.done != 1) return Fail(Error::WithCause("gzip: no header", kErrNotGzip));
      return Failf("gzip: unexpected end of the compressed data");
    }
  }
  return room - s.z.avail_out;
}

// --- tar --------------------------------------------------------------------

TarWriter::TarWriter(Writer& out) : out_(out) {}

TarWriter::~TarWriter() {
  if (a_) archive_write_free(a_);
}

ssize_t TarWriter::write(struct archive* a, void* self, const void* buf, size_t size) {
  auto* t = static_cast<TarWriter*>(self);
  if (auto st = t->out_.Write(std::string_view(static_cast<const char*>(buf), size)); !st) {
    t->failed_ = std::move(st);
    archive_set_error(a, EIO, "the package could not be written");
    return -1;
  }
  return static_cast<ssize_t>(size);
}

Status TarWriter::failure() {
  if (!failed_) return failed_;
  const char* text = archive_error_string(a_);
  return Failf("tar: {}", text ? text : "the archive could not be written");
}

Result<std::unique_ptr<TarWriter>> TarWriter::Open(Writer& out) {
  std::unique_ptr<TarWriter> t(new TarWriter(out));
  t->a_ = archive_write_new();
  if (!t->a_) return Failf("tar: no writer");
  archive_write_set_format_pax_restricted(t->a_);
  // Names are written as the bytes they are: no translation through this
  // process's locale, which may not know the characters (and then the
  // writer would refuse them).
  if (archive_write_set_format_option(t->a_, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK) {
    return Fail(t->failure().error());
  }
  // Blocks as the stream goes; the last is not padded out to a whole block.
  archive_write_set_bytes_in_last_block(t->a_, 1);
  if (archive_write_open2(t->a_, t.get(), nullptr, &TarWriter::write, nullptr, nullptr) != ARCHIVE_OK) {
    return Fail(t->failure().error());
  }
  return t;
}

Status TarWriter::addBytes(const std::string& name, std::string_view data) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e, std::time(nullptr), 0);
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return failure();
  while (!data.empty()) {
    const la_ssize_t w = archive_write_data(a_, data.data(), data.size());
    if (w < 0) return failure();
    data.remove_prefix(static_cast<size_t>(w));
  }
  return OkStatus();
}

Status TarWriter::addFile(const std::string& name, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failf("read {}: {}", path, std::strerror(errno));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_mtime(e, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  UniqueFd fd;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
      archive_entry_free(e);
      return Failf("read the link {}: {}", path, n < 0 ? std::strerror(errno) : "it changed");
    }
    target.resize(static_cast<size_t>(n));
    archive_entry_set_filetype(e, AE_IFLNK);
    archive_entry_set_perm(e, 0777);
    archive_entry_set_symlink(e, target.c_str());
  } else {
    // Not blocking, so a pipe put there meanwhile cannot hold the pack up.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      archive_entry_free(e);
      return Failf("open {}: {}", path, std::strerror(errno));
    }
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, (st.st_mode & 0111) ? 0755 : 0644);
    archive_entry_set_size(e, st.st_size);
  }
  const int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return failure();
  if (!fd) return OkStatus();
  std::unique_ptr<char[]> buf(new char[kChunk]);
  if (auto copied = copyExactly(a_, fd.get(), st.st_size, path, buf.get()); !copied) {
    if (copied.error().message().empty()) return failure();
    return copied;
  }
  return OkStatus();
}

Status TarWriter::Close() {
  if (archive_write_close(a_) != ARCHIVE_OK) return failure();
  return OkStatus();
}

TarReader::TarReader(Reader& in) : in_(in), buf_(new char[kChunk]) {}

TarReader::~TarReader() {
  if (a_) archive_read_free(a_);
}

ssize_t TarReader::read(struct archive* a, void* self, const void** buf) {
  auto* t = static_cast<TarReader*>(self);
  auto n = t->in_.Read(std::span<char>(t->buf_.get(), kChunk));
  if (!n) {
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    t->failed_ = Fail(n.error());
    return -1;
  }
  *buf = t->buf_.get();
  return static_cast<ssize_t>(*n);
}

Error TarReader::failure() {
  if (!failed_) return failed_.error();
  const char* text = archive_error_string(a_);
  return Errorf("tar: {}", text ? text : "the archive could not be read");
}

Result<std::unique_ptr<TarReader>> TarReader::Open(Reader& in) {
  std::unique_ptr<TarReader> t(new TarReader(in));
  t->a_ = archive_read_new();
  if (!t->a_) return Failf("tar: no reader");
  archive_read_support_format_tar(t->a_);
  // An archive of no entries reads as one, so its missing manifest is what
  // refuses it.
  archive_read_support_format_empty(t->a_);
  if (archive_read_open(t->a_, t.get(), nullptr, &TarReader::read, nullptr) != ARCHIVE_OK) {
    return Fail(t->failure());
  }
  return t;
}

Result<std::optional<TarReader::Entry>> TarReader::Next() {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a_, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(failure());
  Entry out;
  // Names as written in UTF-8 by other writers, else as the bytes they are
  // (ours), whatever the locale of this process.
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  out.name = name ? name : "";
  out.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  out.mode = archive_entry_perm(e);
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
    out.kind = Entry::kFile;
  } else if (type == AE_IFLNK) {
    out.kind = Entry::kLink;
    const char* to = archive_entry_symlink_utf8(e);
    if (!to) to = archive_entry_symlink(e);
    out.link = to ? to : "";
  }
  return std::optional<Entry>(std::move(out));
}

Result<size_t> TarReader::Read(std::span<char> into) {
  const la_ssize_t n = archive_read_data(a_, into.data(), into.size());
  if (n < 0) return Fail(failure());
  return static_cast<size_t>(n);
}

}  // namespace varnel::devicemove
