/*
 * Turns a sealed stream into files under a target folder, in one pass. The tar reader pulls its
 * bytes through gzip from the opener; its first entry must be the manifest, and each later one is
 * checked by name and kind and then made at once. After the last entry the layers are drained to
 * their ends, and only then does complete compare the manifest with the names made. A failure can
 * therefore come when entries already stand in the target, and this code leaves them there.
 */
#include "internal/devicemove/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "internal/base/confined.h"
#include "internal/base/file.h"
#include "internal/base/reason.h"
#include "internal/devicemove/archive.h"

namespace varnel::devicemove {
namespace {

// drain and makeFile take a bare pointer and count on this many bytes behind it.
constexpr size_t kChunk = 65536;

// The result with its error turned by `f`.
template <typename T, typename F>
Result<T> mapErr(Result<T> r, F f) {
  if (r) return r;
  return Fail(f(r.error()));
}

Error refused() { return Error(std::string(kRefusedPackage)); }
Error notWhole(const Error& err) { return Error(std::string(kNotWhole) + firstLine(err.message())); }

// A reader that hands out bytes read ahead of it first.
class Peeked : public Reader {
 public:
  Peeked(Reader& in, std::string ahead) : in_(in), ahead_(std::move(ahead)) {}
  Result<size_t> Read(std::span<char> into) override {
    // Bytes held ahead and bytes from in_ never mix in one read: with 5 bytes ahead and room for
    // 512, the first read gives 5 and the next goes to in_.
    if (at_ == ahead_.size()) return in_.Read(into);
    const size_t n = std::min(into.size(), ahead_.size() - at_);
    std::memcpy(into.data(), ahead_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  Reader& in_;
  std::string ahead_;
  size_t at_ = 0;
};

Status writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write: {}", std::strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return OkStatus();
}

// Reads `r` to its end, so the layers below it check their own ends (the
// sealed stream's final frame above all).
Status drain(Reader& r, char* buf) {
  for (;;) {
    const size_t n = TRY(r.Read(std::span<char>(buf, kChunk)));
    if (n == 0) return OkStatus();
  }
}

// An error of making an entry: a name the root refuses is the package's
// fault, anything else the disk's.
Error makeError(const Error& err) { return RefusedName(err) ? refused() : notWhole(err); }

Result<manifest> readManifest(TarReader& tar, const TarReader::Entry& e) {
  // The claimed size is checked before the text is allocated, so no more than kManifestMax bytes
  // can be asked for.
  if (e.name != kManifestName || e.kind != TarReader::Entry::kFile || e.size > kManifestMax) {
    return Fail(refused());
  }
  std::string text(static_cast<size_t>(e.size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const size_t n = TRY(mapErr(tar.Read(std::span<char>(text.data() + got, text.size() - got)), notWhole));
    if (n == 0) break;
    got += n;
  }
  // If the entry ended early, this cuts off the zero bytes that filled the rest.
  text.resize(got);
  auto man = DecodeJson<manifest>(text);
  if (!man || man->version != kVersion) return Fail(refused());
  return man;
}

Status makeFile(TarReader& tar, const ConfinedRoot& root, const TarReader::Entry& e, char* buf) {
  // Group and others lose write, special bits go, and the owner gains read and write: 04777
  // becomes 0755 and 0444 becomes 0644.
  const mode_t mode = (e.mode & 0755) | 0600;
  UniqueFd fd = TRY(mapErr(root.Create(e.name, mode), makeError));
  for (;;) {
    const size_t n = TRY(mapErr(tar.Read(std::span<char>(buf, kChunk)), notWhole));
    if (n == 0) break;
    TRY(mapErr(writeAll(fd.get(), buf, n), notWhole));
  }
  // The creation mask must not take bits the package gave.
  if (::fchmod(fd.get(), mode) != 0)
    return Fail(notWhole(Errorf("chmod {}: {}", e.name, std::strerror(errno))));
  // Closed by hand because a delayed write error may show only here, and a destructor could not
  // return it.
  if (const int err = fd.Close(); err != 0) {
    return Fail(notWhole(Errorf("close {}: {}", e.name, std::strerror(err))));
  }
  return OkStatus();
}

}  // namespace

bool complete(const Received& got) {
  const auto has = [&](const std::string& name) { return got.names.contains(name); };
  for (size_t i = 0; i < got.man.repos.size(); ++i) {
    const manifestRepo& r = got.man.repos[i];
    if (!commitName(r.head)) return false;
    if (!r.branch.empty() && branchNameRefused(r.branch)) return false;
    // Compared both ways: a bundle that came unnamed is refused just like a named one that did not
    // come.
    if (has(repoEntry(i, kBundleName)) != r.bundle || has(repoEntry(i, kStagedName)) != r.staged)
      return false;
    for (const auto& f : r.files) {
      if (!cleanRel(f) || !has(fileEntry(i, f))) return false;
    }
    // Nothing is sent for a deleted file, so only its name can be checked.
    for (const auto& d : r.deleted) {
      if (!cleanRel(d)) return false;
    }
  }
  for (const auto& f : got.man.root) {
    // The first path element decides whether a root file is the agent's: .claude/settings.json is
    // judged as .claude, and a name without a slash as a whole.
    if (!cleanRel(f) || !has(std::string(kRootDir) + f) || agentFile(f.substr(0, f.find('/')))) return false;
  }
  return true;
}

Result<Received> receiveStream(Reader& in, const Key& key, std::string_view move_id,
                               const std::string& target) {
  auto opener = key.Open(in, move_id);
  if (!opener) return Failf("The session could not be received: {}", opener.error().message());
  GzipReader gz(**opener);
  std::unique_ptr<char[]> buf(new char[kChunk]);
  // The gzip header is read before anything is made.
  auto first = gz.Read(std::span<char>(buf.get(), kChunk));
  if (!first) {
    if (first.error().Is(kErrNotGzip)) return Fail(Error(std::string(kNotGzipped)));
    return Fail(notWhole(first.error()));
  }
  // The first chunk is copied out because buf is used again below, and the tar reader must still
  // see those bytes.
  Peeked body(gz, std::string(buf.get(), *first));
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", target, std::strerror(errno));
  }
  ConfinedRoot root = TRY(ConfinedRoot::Open(target));
  std::unique_ptr<TarReader> tar = TRY(mapErr(TarReader::Open(body), notWhole));

  Received got;
  bool have_manifest = false;
  // Holds the manifest's name too, unlike got.names, so a second manifest.json counts as a
  // duplicate.
  std::set<std::string> seen;
  for (;;) {
    std::optional<TarReader::Entry> e = TRY(mapErr(tar->Next(), notWhole));
    if (!e) break;
    if (!have_manifest) {
      got.man = TRY(readManifest(*tar, *e));
      have_manifest = true;
      seen.insert(e->name);
      continue;
    }
    // Checked before MakeParents, so a name refused here does not even leave a folder.
    if (!cleanRel(e->name) || !seen.insert(e->name).second || e->kind == TarReader::Entry::kOther) {
      return Fail(refused());
    }
    TRY(mapErr(root.MakeParents(e->name, 0700), makeError));
    if (e->kind == TarReader::Entry::kFile) {
      TRY(makeFile(*tar, root, *e, buf.get()));
    } else {
      TRY(mapErr(root.Symlink(e->name, e->link), makeError));
    }
    got.names.insert(e->name);
  }
  // The tar reader may stop before its source does. Draining body takes gzip to its own end;
  // draining the opener then covers sealed bytes that gzip did not ask for.
  TRY(mapErr(drain(body, buf.get()), notWhole));
  TRY(mapErr(drain(**opener, buf.get()), notWhole));
  if (!have_manifest || !complete(got)) return Fail(refused());
  return got;
}

Result<Received> receive(const Context& ctx, const Hub& hub, std::string_view upload, const Key& key,
                         std::string_view move_id, const std::string& target) {
  // Fetched before receiveStream runs, so an error from the hub leaves no target folder.
  std::unique_ptr<Reader> body = TRY(fetchPackage(ctx, hub, upload));
  return receiveStream(*body, key, move_id, target);
}

}  // namespace varnel::devicemove
