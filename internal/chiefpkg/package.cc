#include "internal/chiefpkg/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <locale.h>

#include <bit>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

namespace varnel::chiefpkg {
namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kConversationDir = "conversation/";
// The writer's level: the third of four steps (fastest, default, better,
// best), which libzstd's levels 1, 3, 7 and 11 stand for.
constexpr int kLevel = 7;
constexpr int kWindowLog = 23;  // 8 MiB

constexpr std::string_view kNotManifests = "chiefpkg: the files are not the manifest's";
constexpr std::string_view kNoManifest = "chiefpkg: the package has no manifest";
constexpr std::string_view kManifestNotFirst = "chiefpkg: the manifest does not come first";
constexpr std::string_view kTooMany = "chiefpkg: the package holds too many files";
constexpr std::string_view kOnlyFiles = "chiefpkg: a package holds only files";
constexpr std::string_view kTooLarge = "chiefpkg: the package is too large";
constexpr std::string_view kUnnamed = "chiefpkg: the package holds a file its manifest does not name";
constexpr std::string_view kTwice = "chiefpkg: the package names a file twice";
constexpr std::string_view kMissing = "chiefpkg: the package does not hold its manifest's files";

std::unexpected<Error> fail(std::string_view message) { return Fail(Error(std::string(message))); }

struct WriteCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReadCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct CCtxCloser {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxCloser {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// libarchive converts names through the calling thread's character set;
// names here are UTF-8 whatever the process's locale says, so the archive
// work runs under a UTF-8 one. Without it a name that is not ASCII cannot
// be converted, and the writer fails on it.
class Utf8Names {
 public:
  Utf8Names() {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"}) {
      loc_ = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
      if (loc_) break;
    }
    if (loc_) old_ = ::uselocale(loc_);
  }
  ~Utf8Names() {
    if (!loc_) return;
    ::uselocale(old_);
    ::freelocale(loc_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t loc_ = nullptr;
  locale_t old_ = nullptr;
};

std::string archiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return e && *e ? e : "the archive could not be handled";
}

// Where the archive writer's bytes go; false stops it.
using Sink = std::function<bool(std::string_view)>;

la_ssize_t toSink(struct archive*, void* client, const void* buffer, size_t length) {
  if (!(*static_cast<Sink*>(client))(std::string_view(static_cast<const char*>(buffer), length))) return -1;
  return static_cast<la_ssize_t>(length);
}

Status writeEntry(struct archive* a, std::string_view name, std::string_view data) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
  archive_entry_copy_pathname(e.get(), std::string(name).c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0600);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e.get(), 0, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return Fail(Error(archiveError(a)));
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a, data.data(), data.size());
    if (n <= 0) return Fail(Error(archiveError(a)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status writeTar(const Manifest& manifest, const std::vector<File>& files, Sink sink) {
  Utf8Names utf8;
  std::unique_ptr<struct archive, WriteCloser> a(archive_write_new());
  if (!a) return Failf("tar: the archive writer could not be made");
  // ustar, with PAX headers only for what ustar cannot hold; the archive
  // ends with its two zero blocks and is not padded further.
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_none(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, toSink, nullptr, nullptr) != ARCHIVE_OK)
    return Fail(Error(archiveError(a.get())));
  TRY(writeEntry(a.get(), kManifestName, EncodeJson(manifest)));
  for (const File& f : files) TRY(writeEntry(a.get(), std::string(kConversationDir) + f.Rel, f.Data));
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(Error(archiveError(a.get())));
  return OkStatus();
}

// Compresses the archive as it is written, so it is never held whole
// beside the files. A first pass only counts it: with its size pledged the
// frame records it, and a small package declares no larger window than it
// needs.
Result<std::string> compressedTar(const Manifest& manifest, const std::vector<File>& files) {
  uint64_t size = 0;
  TRY(writeTar(manifest, files, [&](std::string_view piece) {
    size += piece.size();
    return true;
  }));
  std::unique_ptr<ZSTD_CCtx, CCtxCloser> c(ZSTD_createCCtx());
  if (!c) return Failf("zstd: the compressor could not be made");
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kLevel},
                              std::pair{ZSTD_c_windowLog, kWindowLog}, std::pair{ZSTD_c_checksumFlag, 1}}) {
    if (const size_t r = ZSTD_CCtx_setParameter(c.get(), param, value); ZSTD_isError(r))
      return Failf("zstd: {}", ZSTD_getErrorName(r));
  }
  if (const size_t r = ZSTD_CCtx_setPledgedSrcSize(c.get(), size); ZSTD_isError(r))
    return Failf("zstd: {}", ZSTD_getErrorName(r));
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  std::string error;
  const auto step = [&](std::string_view piece, ZSTD_EndDirective how) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const size_t left = ZSTD_compressStream2(c.get(), &o, &in, how);
      if (ZSTD_isError(left)) {
        error = ZSTD_getErrorName(left);
        return false;
      }
      out.append(buf.data(), o.pos);
      if (how == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
    }
  };
  Status written =
      writeTar(manifest, files, [&](std::string_view piece) { return step(piece, ZSTD_e_continue); });
  if (!error.empty()) return Failf("zstd: {}", error);
  TRY(std::move(written));
  if (!step({}, ZSTD_e_end)) return Failf("zstd: {}", error);
  out.shrink_to_fit();
  return out;
}

// Feeds libarchive the decompressed bytes chunk by chunk, so the archive is
// never held whole beside its files.
struct Source {
  ZSTD_DCtx* dctx = nullptr;
  ZSTD_inBuffer in{};
  std::string out;
  size_t last = 0;  // what the last call answered: 0 once a frame is done
  std::string error;

  static la_ssize_t read(struct archive* a, void* client, const void** buffer) {
    auto* s = static_cast<Source*>(client);
    for (;;) {
      if (s->in.pos == s->in.size) {
        if (s->last == 0) return 0;
        // Input ended inside a frame; a frame can still hold output back.
      }
      ZSTD_outBuffer out{s->out.data(), s->out.size(), 0};
      const size_t before = s->in.pos;
      const size_t r = ZSTD_decompressStream(s->dctx, &out, &s->in);
      if (ZSTD_isError(r)) {
        s->error = fmt::format("zstd: {}", ZSTD_getErrorName(r));
        archive_set_error(a, -1, "%s", s->error.c_str());
        return ARCHIVE_FATAL;
      }
      s->last = r;
      if (out.pos > 0) {
        *buffer = s->out.data();
        return static_cast<la_ssize_t>(out.pos);
      }
      if (s->in.pos == s->in.size && (r == 0 || s->in.pos == before)) {
        if (r == 0) return 0;
        s->error = "zstd: the stream is cut short";
        archive_set_error(a, -1, "%s", s->error.c_str());
        return ARCHIVE_FATAL;
      }
    }
  }
};

// The largest window a cap allows, as a power of two no larger than it.
int windowLogFor(uint64_t cap) {
  const uint64_t limit = std::max(cap, kMinWindow);
  const int log = 63 - std::countl_zero(limit);
  return std::min(log, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
}

}  // namespace

bool cleanRel(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  // Every element non-empty and neither "." nor "..": exactly the names
  // that lexical cleaning leaves as they are and that stay below their
  // folder.
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view elem = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> Pack(const Manifest& manifest, const std::vector<File>& files) {
  if (files.size() != manifest.conversation.size()) return fail(kNotManifests);
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].Rel != manifest.conversation[i] || !cleanRel(files[i].Rel)) return fail(kNotManifests);
  }
  return compressedTar(manifest, files);
}

Result<Unpacked> Unpack(std::string_view package, uint64_t cap) {
  std::unique_ptr<ZSTD_DCtx, DCtxCloser> dctx(ZSTD_createDCtx());
  if (!dctx) return Failf("zstd: the decompressor could not be made");
  // A stream that asks for a larger window than the cap allows is refused
  // by the decompressor before it takes the memory.
  if (const size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, windowLogFor(cap));
      ZSTD_isError(r))
    return Failf("zstd: {}", ZSTD_getErrorName(r));
  Source src;
  src.dctx = dctx.get();
  src.in = ZSTD_inBuffer{package.data(), package.size(), 0};
  src.out.resize(ZSTD_DStreamOutSize());
  src.last = package.empty() ? 0 : 1;

  Utf8Names utf8;
  std::unique_ptr<struct archive, ReadCloser> a(archive_read_new());
  if (!a) return Failf("chiefpkg: the archive reader could not be made");
  archive_read_support_format_tar(a.get());
  const auto damaged = [&]() -> std::unexpected<Error> {
    return Failf("chiefpkg: {}", src.error.empty() ? archiveError(a.get()) : src.error);
  };
  if (archive_read_open(a.get(), &src, nullptr, &Source::read, nullptr) != ARCHIVE_OK) {
    // An empty archive has no header to recognise: it holds no manifest.
    if (src.error.empty() && package.empty()) return fail(kNoManifest);
    return damaged();
  }

  bool have_manifest = false;
  Manifest manifest;
  std::set<std::string, std::less<>> expected;
  std::unordered_map<std::string, std::string> contents;
  size_t entries = 0;
  uint64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return damaged();
    if (++entries > kMaxFiles + 1) return fail(kTooMany);
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr ||
        archive_entry_symlink(e) != nullptr || archive_entry_sparse_count(e) > 0)
      return fail(kOnlyFiles);
    const la_int64_t size = archive_entry_size(e);
    if (size < 0 || static_cast<uint64_t>(size) > cap || total + static_cast<uint64_t>(size) > cap)
      return fail(kTooLarge);
    total += static_cast<uint64_t>(size);

    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      const la_ssize_t n = archive_read_data(a.get(), data.data() + got, data.size() - got);
      if (n < 0) return damaged();
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != data.size()) return damaged();

    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (!have_manifest) {
      if (name != kManifestName) return fail(kManifestNotFirst);
      auto m = DecodeJson<Manifest>(data);
      if (!m) return Fail(Wrap(m.error(), "chiefpkg: manifest"));
      manifest = std::move(*m);
      if (manifest.conversation.size() > kMaxFiles) return fail(kTooMany);
      expected.insert(manifest.conversation.begin(), manifest.conversation.end());
      have_manifest = true;
      continue;
    }
    if (!name.starts_with(kConversationDir)) return fail(kUnnamed);
    std::string rel = name.substr(kConversationDir.size());
    if (!expected.contains(rel)) return fail(kUnnamed);
    if (contents.contains(rel)) return fail(kTwice);
    contents.emplace(std::move(rel), std::move(data));
  }
  if (!have_manifest) return fail(kNoManifest);

  std::unordered_map<std::string_view, size_t> uses;
  for (const std::string& rel : manifest.conversation) {
    if (!contents.contains(rel) || !cleanRel(rel)) return fail(kMissing);
    ++uses[rel];
  }
  Unpacked out;
  out.files.reserve(manifest.conversation.size());
  for (const std::string& rel : manifest.conversation) {
    // A name the manifest lists twice is handed out twice; only its last
    // use takes the contents rather than a copy.
    std::string& data = contents.find(rel)->second;
    out.files.push_back(File{.Rel = rel, .Data = --uses[rel] == 0 ? std::move(data) : data});
  }
  out.manifest = std::move(manifest);
  return out;
}

}  // namespace varnel::chiefpkg
