// Checked downloads and archives read entry by entry: a body streamed into
// a new file and a SHA-256 digest a piece at a time, never held whole, and
// the entries of a tar or zip archive handed to the caller, who decides
// where (and whether) each one goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"

namespace varnel::download {

// An HTTP status as "204 No Content".
std::string StatusLine(int code);

// Creates the file, which must not exist yet, with mode 0600 and writes
// all of `data`.
Status WriteNew(const std::string& path, std::string_view data);

// How CopyBody keeps a body.
struct BodyCopy {
  std::int64_t limit = 0;  // a body longer than this ends the copy with `larger`
  Error larger;
  std::string what;  // a failed read ends it with "<what>: <the error>"
  // Called after each piece is kept, with the bytes kept so far.
  std::function<void(std::int64_t total)> kept;
};

struct Copied {
  std::int64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal
};

// Streams the body into `file`, which must not exist yet (mode 0600), and
// into a SHA-256 digest a piece at a time as it arrives. A piece past the
// limit is neither hashed nor written. On failure the file may hold a
// part: the caller's staging folder goes with it.
Result<Copied> CopyBody(net::HttpStream& body, const std::string& file, const BodyCopy& how);

// The lower-case hexadecimal SHA-256 of bytes streamed through it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view data);
  std::string Hex();

 private:
  void* ctx_;
};

// ---- archives ----

enum class ArchiveFormat { kZip, kTar, kTarGz, kTarBz2 };

enum class EntryKind { kFile, kDir, kSymlink, kHardlink, kOther };

struct Entry {
  std::string name;  // as stored
  EntryKind kind = EntryKind::kFile;
  mode_t perm = 0;
  std::string link;        // what a link names, as stored
  std::int64_t size = -1;  // the declared unpacked size; -1 when unknown
};

// Reads the current entry's content: bytes put in the buffer, 0 at its end.
using EntryReader = std::function<Result<size_t>(char*, size_t)>;
using EntryVisit = std::function<Status(const Entry&, const EntryReader&)>;

// Hands every entry of `file` to `visit` in archive order; the first error
// (a visit's, or "the archive cannot be read: ...") ends the walk. A zip's
// kinds come from its central directory, which libarchive does not read
// for pipes and devices. Once ctx ends no further entry is visited.
Status Walk(const Context& ctx, const std::string& file, ArchiveFormat format, const EntryVisit& visit);

}  // namespace varnel::download
