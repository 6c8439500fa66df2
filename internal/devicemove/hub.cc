/*
 * Carries sealed handoff packages and raw file spans between this device and the hub over HTTP.
 * Outgoing package bytes gather in a PartSender, which PUTs a part whenever its buffer is full and
 * one more, marked last, on Close. An incoming package is a Reader that lends pieces of the
 * response body as they arrive. Both build their address with hubURL, which refuses paths outside
 * kMovesPath, while putRaw builds its own from kFilesPath and a ticket. A refusal becomes one line
 * through hubAnswered, except a 413 with a message of its own, which travels as a plain error.
 */
#include "internal/devicemove/hub.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/reason.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/devicemove/package.h"
#include "internal/net/http.h"

namespace varnel::devicemove {
namespace {

// Only a marker: plainError sets it as the cause under the hub's words, and isPlain looks for it
// there.
const Error kErrPlain = Error::Sentinel("devicemove: worded by the hub");

// Parts and the package download are bounded by the request's context
// alone: a large session on a slow line may take hours.
const net::HttpClient& client() {
  static const net::HttpClient c(net::HttpClientOptions{.timeout = hours(24 * 365), .max_body = kAnswerRead});
  return c;
}

// Together with hubError this is the JSON shape {"error": {"message": "..."}} that put looks for
// in a 413 answer.
struct hubMessage {
  std::string message;
};
VARNEL_RECORD(hubMessage, FIELD(message));
struct hubError {
  hubMessage error;
};
VARNEL_RECORD(hubError, FIELD(error));

// The status text as the hub's own HTTP library writes it, where the
// standard's newer words differ.
std::string statusText(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    default:
      return net::ReasonPhrase(status);
  }
}

std::string trimmed(std::string_view body) { return std::string(TrimSpace(body.substr(0, kAnswerRead))); }

// An HTTP answer's body as a Reader.
class BodyReader : public Reader {
 public:
  explicit BodyReader(std::unique_ptr<net::HttpStream> stream) : stream_(std::move(stream)) {}
  ~BodyReader() override { stream_->Close(); }

  // A copy on top of Lend, so both share one position in the body and may be mixed.
  Result<size_t> Read(std::span<char> into) override {
    const std::string_view got = TRY(Lend(into.size()));
    if (!got.empty()) std::memcpy(into.data(), got.data(), got.size());
    return got.size();
  }

  // The body's pieces are held here as they come, so the opener decrypts
  // them where they are.
  bool Lends() const override { return true; }
  // The view points into held_, so it holds only until a later call refills that string. With 5
  // bytes held and `most` 3, the calls lend 3, then 2, and the next one reads the stream. An empty
  // piece from the stream means the end, and ended_ keeps the stream from being read again.
  Result<std::string_view> Lend(size_t most) override {
    while (at_ == held_.size()) {
      if (ended_ || most == 0) return std::string_view();
      held_ = TRY(stream_->Read());
      at_ = 0;
      if (held_.empty()) ended_ = true;
    }
    const size_t n = std::min(most, held_.size() - at_);
    const std::string_view out(held_.data() + at_, n);
    at_ += n;
    return out;
  }

 private:
  std::unique_ptr<net::HttpStream> stream_;
  std::string held_;
  size_t at_ = 0;
  bool ended_ = false;
};

}  // namespace

Error plainError(std::string message) { return Error::WithCause(std::move(message), kErrPlain); }

bool isPlain(const Error& err) { return err.Is(kErrPlain); }

Result<std::string> hubURL(const Hub& hub, std::string_view path) {
  // A ".." could climb out of the prefix, and a '?' or '#' would clash with the "?last=1" that put
  // appends.
  if (!path.starts_with(kMovesPath) || path.find("..") != std::string_view::npos ||
      path.find_first_of("?#") != std::string_view::npos) {
    return Fail(Error(std::string(kNotAHandoffs)));
  }
  std::string_view base = hub.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string hubAnswered(int status, std::string_view body) {
  return fmt::format("the hub answered {} {}: {}", status, statusText(status), trimmed(body));
}

PartSender::PartSender(const Context& ctx, Options options)
    : ctx_(ctx), o_(std::move(options)), last_progress_(o_.clock->Now()) {
  buf_.reserve(kPartSize);
}

Status PartSender::Write(std::string_view data) {
  // Writing 20 MiB sends two parts of 8 MiB and leaves 4 MiB for Close; writing exactly 16 MiB
  // leaves Close an empty last part.
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kPartSize - buf_.size());
    buf_.append(data.data(), n);
    data.remove_prefix(n);
    if (buf_.size() == kPartSize) TRY(put(false));
  }
  return OkStatus();
}

Status PartSender::Close() {
  if (closed_) return OkStatus();
  closed_ = true;
  return put(true);
}

Status PartSender::put(bool last) {
  std::string url = TRY(hubURL(o_.hub, o_.path));
  if (last) url += "?last=1";
  net::HttpRequest req{
      .method = "PUT",
      .url = std::move(url),
      .headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + o_.hub.token}},
      .body = std::move(buf_)};
  auto res = client().Do(ctx_, req);
  // The buffer comes back before any check, so its capacity serves the next part and its size can
  // still be counted below.
  buf_ = std::move(req.body);
  if (!res) return Fail(res.error());
  if (res->status != 200 && res->status != 204) {
    if (res->status == 413) {
      auto said = DecodeJson<hubError>(res->body);
      // A 413 without a readable message falls through to the general wording.
      if (said && !said->error.message.empty()) return Fail(plainError(said->error.message));
    }
    return Fail(Error(hubAnswered(res->status, res->body)));
  }
  sent_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  if (!last && o_.progress && o_.clock->Since(last_progress_) >= kProgressEvery) {
    o_.progress(fmt::format("Sending the session… {} of about {} sent.", Human(sent_), Human(o_.total)));
    last_progress_ = o_.clock->Now();
  }
  return OkStatus();
}

Status putRaw(const Context& ctx, const Hub& hub, std::string_view ticket, int fd, int64_t start,
              int64_t length) {
  std::string base = hub.url;
  while (base.ends_with('/')) base.pop_back();
  const net::HttpRequest req{
      .method = "PUT",
      .url = base + std::string(kFilesPath) + std::string(ticket),
      .headers = {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + hub.token}}};
  // The span goes up as it is read from the file, so its size costs no
  // memory here; the Content-Length is the span's, declared before a byte.
  auto res = client().Upload(ctx, req, net::FileBody{.fd = fd, .offset = start, .length = length});
  if (!res) return Fail(res.error());
  if (res->status != 200 && res->status != 204) return Fail(Error(hubAnswered(res->status, res->body)));
  return OkStatus();
}

Result<std::unique_ptr<Reader>> fetchPackage(const Context& ctx, const Hub& hub, std::string_view path) {
  const std::string url = TRY(hubURL(hub, path));
  net::HttpRequest req{.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + hub.token}}};
  auto stream = client().Open(ctx, req);
  if (!stream) return Failf("The session could not be received: {}", firstLine(stream.error().message()));
  if ((*stream)->status() != 200) {
    const int status = (*stream)->status();
    std::string body;
    // A read error just ends the loop, as the status is what gets reported; hubAnswered cuts
    // whatever the last piece brought beyond kAnswerRead.
    while (body.size() < kAnswerRead) {
      auto more = (*stream)->Read();
      if (!more || more->empty()) break;
      body += *more;
    }
    (*stream)->Close();
    return Failf("The session could not be received: {}", hubAnswered(status, body));
  }
  // The Reader now owns the stream and closes it when destroyed.
  return std::unique_ptr<Reader>(std::make_unique<BodyReader>(std::move(*stream)));
}

}  // namespace varnel::devicemove
