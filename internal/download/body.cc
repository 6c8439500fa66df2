// Checked downloads: the body streamed into a new file and its digest.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/fd.h"
#include "internal/base/format.h"
#include "internal/download/download.h"

namespace varnel::download {
namespace {

// O_EXCL together with O_CREAT makes the open fail when the name already exists, even as a
// symbolic link, so an existing file is never truncated or written through.
Result<UniqueFd> createNew(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Failf("open {}: {}", path, std::strerror(errno));
  return fd;
}

// A write may take fewer bytes than offered, so the view shrinks by what was accepted: of 10 bytes
// with 6 taken, the next round offers the last 4. Empty data makes no write call.
Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted call wrote nothing, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write {}: {}", path, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Some file systems report a failed write only at close, so the result is handed back to the
// caller as an error.
Status closeFile(UniqueFd& fd, const std::string& path) {
  if (int err = fd.Close(); err != 0) return Failf("close {}: {}", path, std::strerror(err));
  return OkStatus();
}

}  // namespace

// A failure after the create leaves the file in place, and a second call with the same path then
// fails in createNew.
Status WriteNew(const std::string& path, std::string_view data) {
  UniqueFd fd = TRY(createNew(path));
  TRY(writeAll(fd.get(), path, data));
  return closeFile(fd, path);
}

std::string StatusLine(int code) {
  static const std::map<int, std::string_view> kReasons = {{200, "OK"},
                                                           {201, "Created"},
                                                           {202, "Accepted"},
                                                           {204, "No Content"},
                                                           {206, "Partial Content"},
                                                           {301, "Moved Permanently"},
                                                           {302, "Found"},
                                                           {303, "See Other"},
                                                           {304, "Not Modified"},
                                                           {307, "Temporary Redirect"},
                                                           {308, "Permanent Redirect"},
                                                           {400, "Bad Request"},
                                                           {401, "Unauthorized"},
                                                           {403, "Forbidden"},
                                                           {404, "Not Found"},
                                                           {408, "Request Timeout"},
                                                           {410, "Gone"},
                                                           {429, "Too Many Requests"},
                                                           {500, "Internal Server Error"},
                                                           {502, "Bad Gateway"},
                                                           {503, "Service Unavailable"},
                                                           {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  // A code outside the table yields its digits alone: 404 gives "404 Not Found", 418 just "418".
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + std::string(it->second);
}

Result<Copied> CopyBody(net::HttpStream& body, const std::string& file, const BodyCopy& how) {
  UniqueFd fd = TRY(createNew(file));
  Sha256 sum;
  Copied got;
  for (;;) {
    Result<std::string> piece = body.Read();
    if (!piece) return Fail(Wrap(piece.error(), how.what));
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    got.bytes += static_cast<std::int64_t>(piece->size());
    // The count already includes this piece, so a body of exactly the limit passes: with limit 10,
    // pieces of 6 and 4 are kept, and one more byte makes 11 and fails.
    if (got.bytes > how.limit) return Fail(how.larger);
    sum.Add(*piece);
    TRY(writeAll(fd.get(), file, *piece));
    // The callback is optional; calling an empty std::function would throw.
    if (how.kept) how.kept(got.bytes);
  }
  // Closing comes before the digest is returned, so a copy whose close fails never reports
  // success.
  TRY(closeFile(fd, file));
  got.sha256 = sum.Hex();
  return got;
}

// ---- SHA-256 ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Add(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
// Finalising ends the digest context, so call this once, after the last Add.
std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // High four bits first: byte 0xaf becomes "af", and the 32 digest bytes give 64 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace varnel::download
