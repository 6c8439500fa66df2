// The HTTP client: one request, one fresh connection, a bounded body. Calls
// block the calling thread and end with the Context or the client time-out,
// whichever comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::net {

// The identity of a dial that failed for want of descriptors (EMFILE,
// ENFILE): the process, or the system, has too many files open. It is a
// moment's state, not the peer's: another try may well go through.
extern const Error kErrNoDescriptors;

// Header fields in the order they were given or received. Names keep their
// letter case; lookups ignore it.
using Headers = std::vector<std::pair<std::string, std::string>>;

// True when two header names are equal ignoring ASCII letter case.
bool HeaderNameEqual(std::string_view a, std::string_view b);
// The first value of `name`, or nullopt when absent.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// The first value of `name`, or "" when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);
// Replaces every field called `name` with one holding `value`.
void SetHeader(Headers& headers, std::string_view name, std::string_view value);

// The standard reason phrase of an HTTP status, "" for an unknown one.
std::string ReasonPhrase(int status);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://... or https://...
  Headers headers;
  std::string body;
};

// A request body read from an open file in fixed pieces: `length` bytes
// from `offset`, sent with that Content-Length. The file stays open.
struct FileBody {
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // The server sent more than max_body bytes; `body` holds the first
  // max_body of them.
  bool truncated = false;
};

struct HttpClientOptions {
  // Bounds the whole call: connecting, sending, and reading the answer.
  Duration timeout = seconds(20);
  size_t max_body = 8 << 20;
  bool follow_redirects = false;
  int max_redirects = 10;
  // When set, every connection goes to this unix socket whatever the URL's
  // host; the host only fills the Host header.
  std::string unix_socket;
};

// An answer whose body is read as it arrives (an event stream), on the
// connection its request was sent on.
class HttpStream {
 public:
  struct Impl;
  explicit HttpStream(std::shared_ptr<Impl> impl);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  const Headers& headers() const;
  // The next bytes of the body, "" once it has ended. Fails when the
  // connection fails, when the Context given to Open ends, or after Close.
  Result<std::string> Read();
  // Ends the connection; a Read under way returns. Safe from any thread.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends `req` on a new connection and reads the answer. Any status is a
  // result, not an error; errors are failures to get an answer at all. TLS
  // is verified against the system trust store (SSL_CERT_FILE when set) and
  // the URL's host name. Header names or values holding CR, LF or NUL are
  // refused.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  // Sends `req` with the file's span as its body in place of `body` and
  // reads the answer as Do does, redirects not followed; fails when the
  // file ends before the span does. No more than a piece of the file is
  // held at a time.
  Result<HttpResponse> Upload(const Context& ctx, const HttpRequest& req, const FileBody& body) const;

  // Sends `req` and reads only the answer's head; the body is read from
  // the stream as it comes, without the client time-out or max_body (ctx
  // bounds it). Redirects are not followed.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, const HttpRequest& req) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace varnel::net
