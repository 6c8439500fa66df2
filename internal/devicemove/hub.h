// The handoff package's road through the hub: the sending device PUTs the
// sealed stream in parts of 8 MiB (the last, maybe empty, marked
// "?last=1"), the receiving device GETs it back whole as one stream. Only
// paths under "/api/v1/machine-moves/" are ever asked for, so a hub that
// names another address gets nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devicemove/stream.h"

namespace varnel::devicemove {

inline constexpr size_t kPartSize = 8388608;
inline constexpr std::string_view kMovesPath = "/api/v1/machine-moves/";
inline constexpr std::string_view kNotAHandoffs = "the hub named an address that is not a handoff's";
// Progress lines come at most this often while parts go up.
inline constexpr Duration kProgressEvery = seconds(3);
// At most this much of a refusing answer's body is read.
inline constexpr size_t kAnswerRead = 2048;

// The hub of the runner's options.
struct Hub {
  std::string url;    // its address; a trailing '/' is dropped
  std::string token;  // the machine token
};

// An error worded by the hub for the person, shown as it is.
Error plainError(std::string message);
bool isPlain(const Error& err);

// The hub's full address of a handoff path.
Result<std::string> hubURL(const Hub& hub, std::string_view path);
// "the hub answered <code> <text>: <body>".
std::string hubAnswered(int status, std::string_view body);

// Where a whole package goes: written, then closed once it is all there.
class Sink : public Writer {
 public:
  virtual Status Close() = 0;
};

// Uploads what is written to it in parts as the sealed stream grows: at
// most one part is held, and writing waits while a part is sent.
class PartSender : public Sink {
 public:
  struct Options {
    Hub hub;
    std::string path;   // the move's `upload`
    int64_t total = 0;  // about how much will be sent, for progress
    const Clock* clock = &RealClock();
    // Told "Sending the session… <sent> of about <total> sent."
    std::function<void(const std::string&)> progress;
  };
  PartSender(const Context& ctx, Options options);

  Status Write(std::string_view data) override;
  // Sends the last part, which may be empty; nothing on a second call.
  Status Close() override;
  // The bytes the hub accepted.
  int64_t sent() const { return sent_; }

 private:
  Status put(bool last);

  const Context& ctx_;
  Options o_;
  std::string buf_;
  int64_t sent_ = 0;
  bool closed_ = false;
  MonoTime last_progress_;
};

// The raw uploads of one file's bytes by ticket.
inline constexpr std::string_view kFilesPath = "/api/v1/machine-files/";

// PUTs exactly `length` bytes of `fd` from `start` to the hub under the
// ticket, read from the file as they are sent; 200 and 204 are success. A
// file that ends before the span does fails the upload.
Status putRaw(const Context& ctx, const Hub& hub, std::string_view ticket, int fd, int64_t start,
              int64_t length);

// The sealed stream of the move's `upload` path, read as it arrives.
Result<std::unique_ptr<Reader>> fetchPackage(const Context& ctx, const Hub& hub, std::string_view path);

}  // namespace varnel::devicemove
