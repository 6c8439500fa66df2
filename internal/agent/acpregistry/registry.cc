// Reading the public ACP registry and the naming rules of its records.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdlib>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace varnel::agent::acpregistry {
namespace {

// Compiled once, when the package is loaded.
const re2::RE2& idRule() {
  static const re2::RE2 r("^[a-z0-9][a-z0-9._-]{0,63}$");
  return r;
}
const re2::RE2& versionRule() {
  static const re2::RE2 r("^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$");
  return r;
}
const re2::RE2& digestRule() {
  static const re2::RE2 r("^[A-Fa-f0-9]{64}$");
  return r;
}
[[maybe_unused]] const bool kCompiled = (idRule(), versionRule(), digestRule(), true);

}  // namespace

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
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + std::string(it->second);
}

bool ValidID(std::string_view id) { return re2::RE2::FullMatch(id, idRule()); }
bool ValidVersion(std::string_view v) { return re2::RE2::FullMatch(v, versionRule()); }
bool ValidDigest(std::string_view d) { return re2::RE2::FullMatch(d, digestRule()); }

std::string URL() {
  const char* v = std::getenv("VARNEL_ACP_REGISTRY_URL");
  if (v && *v) return v;
  return std::string(kPublicRegistry);
}

std::string Platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#else
  return os + "-x86_64";
#endif
}

std::string DefaultTools() {
  std::string c = UserConfigDir();
  return c.empty() ? std::string() : c + "/Varnel/tools";
}

Result<Registry> FetchWith(const Context& ctx, const net::HttpClient* client, const std::string& address) {
  net::HttpClientOptions o = client ? client->options() : net::HttpClientOptions{.timeout = seconds(30)};
  o.max_body = kMaxRegistry + 1;
  net::HttpClient c(o);
  ScopedContext limited(WithTimeout(ctx, seconds(30)));
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return Failf("parse {}: unsupported protocol scheme", Quote(address));
  auto res = c.Do(limited, net::HttpRequest{.url = address});
  if (!res) return Fail(Wrap(res.error(), "the ACP registry could not be reached"));
  if (res->status != 200) return Failf("the ACP registry answered {}", StatusLine(res->status));
  if (res->truncated || res->body.size() > kMaxRegistry)
    return Failf("the ACP registry is larger than Varnel reads");
  auto reg = DecodeJson<Registry>(res->body);
  if (!reg) return Fail(Wrap(reg.error(), "the ACP registry is not valid"));
  std::erase_if(reg->agents, [](const Agent& a) { return !ValidID(a.id); });
  return std::move(*reg);
}

Result<Registry> Fetch(const Context& ctx) { return FetchWith(ctx, nullptr, URL()); }

// ---- SHA-256 ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Add(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

}  // namespace varnel::agent::acpregistry
