/*
 * Turns an app build on disk into one checked file, and such a file back into an app folder. Pack
 * passes an .apk or zipped app through after looking at its first bytes, or zips an .app folder
 * into a private temporary directory; Hash gives a file's digest and length. Save keeps a streamed
 * body only when its length and digest match, and UnpackApp checks a whole zip before extracting
 * it. InDirs confines a path to given folders. Sizes are held against kMostBytes throughout, and
 * failures carry fixed texts for the caller to show.
 */
#include "internal/artifact/artifact.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/download/download.h"

namespace varnel::artifact {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = 256 * 1024;

Error said(std::string_view text) { return Error(std::string(text)); }

bool nameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Trailing slashes are dropped first, so "/x/Foo.app/" gives "Foo.app". A lone "/" gives the empty
// string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with("/")) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The lexical clean of a slash-separated name, as Go's path.Clean.
std::string cleanSlash(std::string_view name) {
  const bool rooted = name.starts_with("/");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it, so "a/./b/../c" becomes "a/c". With nothing to remove it
      // is dropped under a root ("/../x" is "/x") and kept in a relative name ("../x"), which is
      // how UnpackApp notices a name that climbs out.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Resolves links and dots through the file system, so the path must exist; nullopt otherwise.
// realpath allocates the buffer, hence the free deleter.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

struct archiveWriter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// Writes all of `data` to `fd`.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    // An interrupted write is tried again and a short one continues from where it stopped. A write
    // of 0 bytes counts as failure, or the loop could spin.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The walk of zipApp: the folder itself first, then each folder's entries
// in lexical order, depth first.
class zipper {
 public:
  zipper(struct archive* a, std::string top) : a_(a), top_(std::move(top)) {}

  Status walk(const std::string& dir, const std::string& name) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return Fail(said(kErrPack));
    // The folder's own header goes out first, while st still describes the folder; the loop below
    // reuses st for the entries.
    TRY(header(name + "/", st, AE_IFDIR, 0));
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return Fail(said(kErrPack));
    // Directory iteration has no defined order; sorting makes the entry order depend on the names
    // alone.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = dir + "/" + n, entry = name + "/" + n;
      if (::lstat(path.c_str(), &st) != 0) return Fail(said(kErrPack));
      // One link anywhere in the tree fails the whole pack. Things that are neither link, folder
      // nor regular file, such as sockets, are left out without an error.
      if (S_ISLNK(st.st_mode)) return Fail(said(kErrLink));
      if (S_ISDIR(st.st_mode)) {
        TRY(walk(path, entry));
      } else if (S_ISREG(st.st_mode)) {
        TRY(file(path, entry));
      }
    }
    return OkStatus();
  }

 private:
  Status header(const std::string& name, const struct stat& st, mode_t type, int64_t size) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                           &archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // The size goes into the header before any data, so file() must then supply exactly that many
    // bytes.
    archive_entry_set_size(e.get(), size);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail(said(kErrPack));
    return OkStatus();
  }

  // Opened without following a link and checked again once open, so a
  // file swapped for a link during the walk is refused like a link.
  Status file(const std::string& path, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the fstat below
    // then refuses it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Fail(said(errno == ELOOP ? kErrLink : kErrPack));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(said(kErrPack));
    if (!S_ISREG(st.st_mode)) return Fail(said(kErrLink));
    // The sum runs over the whole walk and counts uncompressed bytes, before the file's header is
    // written.
    total_ += st.st_size;
    if (total_ > kMostBytes) return Fail(said(sizeMessage()));
    TRY(header(name, st, AE_IFREG, st.st_size));
    std::string buf(kBuffer, '\0');
    // Reads just the size that fstat gave. Bytes appended meanwhile are ignored, while a file that
    // shrank hits end of file early and fails, since the header has already promised the size.
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(fd.get(), buf.data(), std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(said(kErrPack));
      if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) != n) return Fail(said(kErrPack));
      left -= n;
    }
    return OkStatus();
  }

  // Borrowed from zipApp, which frees it after the walk.
  struct archive* a_;
  std::string top_;
  int64_t total_ = 0;
};

}  // namespace

const std::string& sizeMessage() {
  static const std::string m = fmt::format("The app is larger than {} MB.", kMostBytes >> 20);
  return m;
}

// Judges a name without changing it, in a fixed order: shape, then characters, then ending.
// "a/b.apk" fails on shape because its base name differs, "my app.apk" on the space, and "app.txt"
// on its ending.
Result<std::string> Name(std::string_view name) {
  if (name.empty() || name.size() > kMostName || baseName(name) != name || name.starts_with(".") ||
      name.starts_with("-"))
    return Fail(said(kErrName));
  if (!std::all_of(name.begin(), name.end(), nameByte)) return Fail(said(kErrNameChars));
  if (!name.ends_with(".apk") && !name.ends_with(".app.zip")) return Fail(said(kErrKind));
  return std::string(name);
}

// Makes a name that Name can accept, as far as characters go: "my app.apk" becomes "my_app.apk".
// Leading dots and hyphens are removed, so the result cannot start with either, but it may be
// empty or lack a known ending. Pack therefore still runs Name on it.
std::string cleanName(std::string_view text) {
  while (!text.empty() && (text.front() == '.' || text.front() == '-')) text.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (nameByte(static_cast<char>(c))) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for a whole character, however many bytes it takes.
    size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    out += '_';
    // The width is read from the lead byte alone; the min stops a character cut off at the end
    // from carrying i past the text.
    i += std::min(width, text.size() - i);
  }
  return out;
}

// Compares text only and follows no links, so paths from outside have to be resolved first, as
// InDirs does. A folder counts as inside itself.
bool inside(const std::string& dir, const std::string& path) {
  const std::string d = cleanSlash(dir), p = cleanSlash(path);
  if (d == p) return true;
  // Root is a case of its own because d + "/" would be "//", which no cleaned path starts with.
  if (d == "/") return p.starts_with("/");
  // The added slash keeps "/a/bc" from counting as inside "/a/b".
  return p.starts_with(d + "/");
}

// Both sides are resolved before they are compared, so a link inside an allowed folder that points
// elsewhere is refused. The resolved path is returned, and that is the one the check holds for.
Result<std::string> InDirs(const std::string& path, const std::vector<std::string>& dirs) {
  if (!path.starts_with("/")) return Fail(said(kErrWholePath));
  std::optional<std::string> real = realPath(path);
  if (!real) return Fail(said(kErrNoFile));
  for (const std::string& d : dirs) {
    // A relative folder would resolve against the working directory, so it is skipped; a folder
    // that does not resolve allows nothing either.
    if (d.empty() || !d.starts_with("/")) continue;
    std::optional<std::string> rd = realPath(d);
    if (rd && inside(*rd, *real)) return *real;
  }
  return Fail(said(kErrOutside));
}

bool startsWith(const std::string& path, std::string_view prefix) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  std::string got(prefix.size(), '\0');
  size_t have = 0;
  // read may return less than asked, so it repeats until the prefix length is filled. A file
  // shorter than the prefix gives false.
  while (have < got.size()) {
    ssize_t n = ::read(fd.get(), got.data() + have, got.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return got == prefix;
}

// The caller runs cleanup once done with the file. It does nothing for a file passed through,
// which stays the caller's own, and removes the temporary folder for one zipped here.
Result<packed> Pack(const std::string& path, std::string_view platform) {
  struct stat st;
  // lstat does not follow a link, so a link to an .apk is neither regular file nor folder and
  // falls through to the errors at the end.
  if (::lstat(path.c_str(), &st) != 0) return Fail(said(kErrNoFile));
  const std::string base = baseName(path);
  const bool regular = S_ISREG(st.st_mode);
  auto asIs = [&](std::string_view notIt) -> Result<packed> {
    if (!startsWith(path, kZipSignature)) return Fail(said(notIt));
    std::string name = TRY(Name(cleanName(base)));
    return packed{.file = path, .name = std::move(name), .cleanup = [] {}};
  };
  if (platform == "android" && base.ends_with(".apk") && regular) return asIs(kErrNotApk);
  if (platform == "ios" && base.size() >= 8 && base.ends_with(".app.zip") && regular)
    return asIs(kErrNotZippedApp);
  if (platform == "ios" && base.ends_with(".app") && S_ISDIR(st.st_mode)) {
    // "My App.app" loses its last 4 characters and becomes "My_App.app.zip". The name is settled
    // before the temporary folder exists, so a refusal leaves nothing behind.
    std::string name = TRY(Name(cleanName(base.substr(0, base.size() - 4)) + ".app.zip"));
    Result<std::string> tmp = MakePrivateTempDir("varnel-pack-");
    if (!tmp) return Fail(said(kErrPackFolder));
    std::string dir = *tmp;
    // Holds its own copy of dir because it outlives this call. Errors in removal are dropped.
    auto cleanup = [dir] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    };
    const std::string zip = dir + "/" + name;
    if (Status z = zipApp(path, zip); !z) {
      cleanup();
      return Fail(z.error());
    }
    return packed{.file = zip, .name = std::move(name), .cleanup = cleanup};
  }
  if (platform == "ios") return Fail(said(kErrIOSKind));
  if (platform == "android") return Fail(said(kErrAndroidKind));
  return Fail(said(kErrKind));
}

// Reads at most one byte past kMostBytes. A bytes value above the limit therefore means the file
// is too large, and the digest then covers only the part that was read, so look at bytes before
// using sha256.
Result<hashed> Hash(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(said(kErrRead));
  download::Sha256 sum;
  std::string buf(kBuffer, '\0');
  int64_t total = 0;
  while (total <= kMostBytes) {
    // At least 1 while the loop runs, so a read of 0 can only mean end of file.
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), kMostBytes + 1 - total);
    ssize_t n = ::read(fd.get(), buf.data(), static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(said(kErrRead));
    if (n == 0) break;
    sum.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  return hashed{.sha256 = sum.Hex(), .bytes = total};
}

Status zipApp(const std::string& app, const std::string& zip) {
  struct stat st;
  if (::stat((app + "/Info.plist").c_str(), &st) != 0) return Fail(said(kErrNoPlist));
  // O_EXCL refuses a path that already exists. That return comes before the unlink below, so the
  // existing file is left in place.
  UniqueFd fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(said(kErrPack));
  // The archive lives only inside this lambda. Freeing it after a failure may still write to fd,
  // so it has to go before the descriptor is closed.
  Status st2 = [&]() -> Status {
    std::unique_ptr<struct archive, archiveWriter> a(archive_write_new());
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK)
      return Fail(said(kErrPack));
    zipper z(a.get(), baseName(app));
    // Entries are named from the folder's base name, giving "Foo.app/" and "Foo.app/Info.plist":
    // the single top folder that UnpackApp requires.
    TRY(z.walk(app, baseName(app)));
    // Closing writes the zip's central directory, so its result decides whether the archive is
    // complete.
    if (archive_write_close(a.get()) != ARCHIVE_OK) return Fail(said(kErrPack));
    return OkStatus();
  }();
  // release() hands the descriptor over so that it is not closed twice. close is checked because
  // some write errors only show up there.
  if (st2 && ::close(fd.release()) != 0) st2 = Fail(said(kErrPack));
  if (!st2) ::unlink(zip.c_str());
  return st2;
}

Status Save(const std::string& path, const pieceReader& body, int64_t size, std::string_view sha256) {
  // The announced size must lie in 1 to kMostBytes, and this is settled before a file is created.
  if (size <= 0 || size > kMostBytes) return Fail(said(sizeMessage()));
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(said(kErrSave));
  download::Sha256 sum;
  int64_t got = 0;
  bool ok = true;
  // Takes up to one byte more than announced, enough to prove a body too long without storing the
  // rest. With size 10 and 8 bytes held, a piece of 5 is cut to 3; got becomes 11, the loop ends
  // and the comparison fails. An empty piece marks the end of the body.
  while (got <= size) {
    Result<std::string> piece = body();
    if (!piece) {
      ok = false;
      break;
    }
    if (piece->empty()) break;
    std::string_view keep(*piece);
    if (got + static_cast<int64_t>(keep.size()) > size + 1)
      keep = keep.substr(0, static_cast<size_t>(size + 1 - got));
    sum.Add(keep);
    if (!writeAll(fd.get(), keep.data(), keep.size())) {
      ok = false;
      break;
    }
    got += static_cast<int64_t>(keep.size());
  }
  if (::close(fd.release()) != 0) ok = false;
  // Length, digest and a clean close must all hold, otherwise the file is removed. The digest is
  // compared as text, so sha256 has to be written the way Hex() writes it.
  if (ok && got == size && sum.Hex() == sha256) return OkStatus();
  ::unlink(path.c_str());
  return Fail(said(kErrNotWhole));
}

// Walks the zip twice, first to check and then to write, and returns the path of the app folder
// inside dir. If the second walk fails, what earlier entries wrote stays in dir.
Result<std::string> UnpackApp(const std::string& zip, const std::string& dir) {
  // Every entry is checked before anything is written.
  std::optional<Error> refused;
  std::string top;
  size_t count = 0;
  int64_t total = 0;
  Status checked =
      download::Walk(Context::Background(), zip, download::ArchiveFormat::kZip,
                     [&](const download::Entry& e, const download::EntryReader&) -> Status {
                       auto refuse = [&](std::string_view text) -> Status {
                         // Kept outside the walk so that the reason survives it. When the walk
                         // fails with nothing stored here, the zip itself could not be read, and
                         // the error says so.
                         refused = said(text);
                         return Fail(*refused);
                       };
                       if (++count > kMostEntries) return refuse(kErrNotOneApp);
                       // "Foo.app/Info.plist" gives "Foo.app"; a name without a slash is taken
                       // whole. The first entry sets the top folder and the others must share it.
                       const std::string first = e.name.substr(0, e.name.find('/'));
                       if (count == 1) top = first;
                       if (first != top || top.size() < 4 || !top.ends_with(".app") || top.starts_with("."))
                         return refuse(kErrNotOneApp);
                       // Cleaning brings a climb to the front: "Foo.app/../../x" becomes "../x"
                       // and is refused.
                       const std::string clean = cleanSlash(e.name);
                       if (clean.starts_with("/") || clean == ".." || clean.starts_with("../") ||
                           e.name.find('\\') != std::string::npos)
                         return refuse(kErrLeaves);
                       if (e.kind != download::EntryKind::kFile && e.kind != download::EntryKind::kDir)
                         return refuse(kErrSpecial);
                       // Adds the sizes the entries declare. A negative one counts as 0, so it
                       // cannot lower the total.
                       total += std::max<int64_t>(e.size, 0);
                       if (total > kMostBytes) return refuse(sizeMessage());
                       return OkStatus();
                     });
  if (!checked) return Fail(refused ? *refused : said(kErrNotZippedApp));
  if (count == 0) return Fail(said(kErrNotOneApp));

  std::string buf(kBuffer, '\0');
  Status written = download::Walk(
      Context::Background(), zip, download::ArchiveFormat::kZip,
      [&](const download::Entry& e, const download::EntryReader& read) -> Status {
        const std::string target = dir + "/" + cleanSlash(e.name);
        if (!inside(dir, target)) {
          refused = said(kErrLeaves);
          return Fail(*refused);
        }
        if (e.kind == download::EntryKind::kDir) {
          if (!MakeDirs(target, 0700)) {
            refused = said(kErrUnpack);
            return Fail(*refused);
          }
          return OkStatus();
        }
        // Set in advance so that an early return from TRY below is reported as a failed unpack;
        // cleared again once the entry is complete.
        refused = said(kErrUnpack);
        // A zip may list a file without listing its folder, so parents are created here too.
        TRY(MakeDirs(fs::path(target).parent_path().string(), 0700));
        // O_EXCL makes a second entry for the same path fail instead of overwriting the first. Of
        // the stored permissions only execution counts: 0755 becomes 0700 and 0644 becomes 0600.
        UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           (e.perm & 0111) ? 0700 : 0600));
        if (!fd) return Fail(*refused);
        int64_t got = 0;
        // Asks for one byte beyond the declared size, so content that runs longer is noticed. A
        // negative size skips the loop and fails the comparison with got below.
        while (got <= e.size) {
          const size_t want =
              static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), e.size + 1 - got));
          if (want == 0) break;
          size_t n = TRY(read(buf.data(), want));
          if (n == 0) break;
          if (!writeAll(fd.get(), buf.data(), n)) return Fail(*refused);
          got += static_cast<int64_t>(n);
        }
        if (::close(fd.release()) != 0 || got != e.size) return Fail(*refused);
        refused.reset();
        return OkStatus();
      });
  if (!written) return Fail(refused ? *refused : said(kErrUnpack));
  struct stat st;
  const std::string app = dir + "/" + top;
  if (::stat((app + "/Info.plist").c_str(), &st) != 0) return Fail(said(kErrNoPlist));
  return app;
}

}  // namespace varnel::artifact
