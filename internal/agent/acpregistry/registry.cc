// Reading the public ACP registry and the naming rules of its records.
#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdlib>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/file.h"
#include "internal/base/format.h"

namespace varnel::agent::acpregistry {
namespace {

// Compiled once, at first use: a start that checks no registry entry
// compiles none of them.
const re2::RE2& idRule() {
  // One leading letter or digit and up to 63 more characters make 64 at most. There is no slash
  // and no leading dot, so an id can serve as a folder name and can't be "..".
  static const re2::RE2 r("^[a-z0-9][a-z0-9._-]{0,63}$");
  return r;
}
const re2::RE2& versionRule() {
  // Like the id rule, with capitals and "+" as well. "1 0" fails because of its blank.
  static const re2::RE2 r("^[A-Za-z0-9][A-Za-z0-9._+-]{0,63}$");
  return r;
}
const re2::RE2& digestRule() {
  static const re2::RE2 r("^[A-Fa-f0-9]{64}$");
  return r;
}

}  // namespace

// FullMatch takes the whole text or nothing, so an id followed by a newline is refused too.
bool ValidID(std::string_view id) { return re2::RE2::FullMatch(id, idRule()); }
bool ValidVersion(std::string_view v) { return re2::RE2::FullMatch(v, versionRule()); }
bool ValidDigest(std::string_view d) { return re2::RE2::FullMatch(d, digestRule()); }

std::string URL() {
  const char* v = std::getenv("VARNEL_ACP_REGISTRY_URL");
  // An empty variable counts as unset.
  if (v && *v) return v;
  return std::string(kPublicRegistry);
}

// The target of the build decides, not the machine it runs on.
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
  // Without a config folder the result stays empty instead of becoming "/Varnel/tools" at the root
  // of the disk.
  return c.empty() ? std::string() : c + "/Varnel/tools";
}

Result<Registry> FetchWith(const Context& ctx, const net::HttpClient* client, const std::string& address) {
  // The options are copied into a client of its own, so the limit set next doesn't change the
  // caller's.
  net::HttpClientOptions o = client ? client->options() : net::HttpClientOptions{.timeout = seconds(30)};
  // One byte over the limit lets a document that is exactly full be told from one that is too
  // long.
  o.max_body = kMaxRegistry + 1;
  net::HttpClient c(o);
  // Bounds the whole read, even if the caller's client allows more time.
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
  // An entry with a bad id is dropped without failing the rest of the registry.
  std::erase_if(reg->agents, [](const Agent& a) { return !ValidID(a.id); });
  return std::move(*reg);
}

Result<Registry> Fetch(const Context& ctx) { return FetchWith(ctx, nullptr, URL()); }

}  // namespace varnel::agent::acpregistry
