// The package's two inner layers, each a stream over the next: gzip (zlib,
// level 1) and tar (libarchive's pax writer and tar reader, through
// callbacks, so no library ever touches the disk for an entry). The reader
// hands out entries; making them on disk is the unpacker's, through its
// confined root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/devicemove/stream.h"

struct archive;
struct archive_entry;
typedef struct z_stream_s z_stream;

namespace varnel::devicemove {

// Reported when the first bytes are no gzip header at all.
extern const Error kErrNotGzip;

// Compresses into `out` as one gzip member at level 1.
class GzipWriter : public Writer {
 public:
  explicit GzipWriter(Writer& out);
  ~GzipWriter() override;
  Status Write(std::string_view data) override;
  // Ends the member; does not close `out`.
  Status Close();

 private:
  Status pump(int flush);
  Writer& out_;
  std::unique_ptr<z_stream> z_;
  std::unique_ptr<char[]> buf_;
  bool ok_ = false;
  bool closed_ = false;
};

// Decompresses one gzip member read from `in`; bytes after it are left.
class GzipReader : public Reader {
 public:
  explicit GzipReader(Reader& in);
  ~GzipReader() override;
  Result<size_t> Read(std::span<char> into) override;

 private:
  struct State;
  Reader& in_;
  std::unique_ptr<State> s_;
};

// A POSIX tar (pax where a name or size needs it) written into `out`.
class TarWriter {
 public:
  static Result<std::unique_ptr<TarWriter>> Open(Writer& out);
  ~TarWriter();
  // A regular entry of mode 0600, dated now.
  Status addBytes(const std::string& name, std::string_view data);
  // The file or link at `path`, read without following a link: a link
  // becomes a link entry (0777, no data); anything else is stored as a
  // regular entry of the size it had before it was opened, 0755 when any
  // execute bit is set, else 0644.
  Status addFile(const std::string& name, const std::string& path);
  // Writes the end of the archive; does not close `out`.
  Status Close();

 private:
  explicit TarWriter(Writer& out);
  Status failure();
  static ssize_t write(struct archive*, void* self, const void* buf, size_t size);

  Writer& out_;
  struct archive* a_ = nullptr;
  Status failed_;  // the downstream writer's own error, returned unchanged
};

// Entries of a tar read from `in`, one at a time.
class TarReader {
 public:
  struct Entry {
    enum Kind { kFile, kLink, kOther } kind = kOther;
    std::string name;
    std::string link;  // a link's target
    int64_t size = 0;
    mode_t mode = 0;
  };
  static Result<std::unique_ptr<TarReader>> Open(Reader& in);
  ~TarReader();
  // The next entry, or nullopt at the end of the archive.
  Result<std::optional<Entry>> Next();
  // Reads the current entry's data.
  Result<size_t> Read(std::span<char> into);

 private:
  explicit TarReader(Reader& in);
  Error failure();
  static ssize_t read(struct archive*, void* self, const void** buf);

  Reader& in_;
  struct archive* a_ = nullptr;
  std::unique_ptr<char[]> buf_;
  Status failed_;  // the upstream reader's own error
};

}  // namespace varnel::devicemove
