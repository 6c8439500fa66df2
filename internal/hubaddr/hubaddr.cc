/*
 * Turns the text given as the hub's address into one with a scheme. Default passes the variable
 * through Normalize, which asks IsLocal about an address without one; IsLocal compares the host
 * with "localhost" and then tries it as an IP address. No name is looked up, so a host name that
 * resolves to a private address still gets https.
 */
#include "internal/hubaddr/hubaddr.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <boost/url/parse.hpp>

namespace varnel::hubaddr {

namespace {

bool privateV4(const uint8_t* a) {
  // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, but 32 & 0xf0 is 32.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool localIP(const std::string& host) {
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return privateV4(buf.data());
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) != 1) return false;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (buf == kLoopback) return true;
  if ((buf[0] & 0xfe) == 0xfc) return true;  // fc00::/7
  // An IPv4 address written in IPv6 form counts as that IPv4 address.
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf.data(), kMapped.data(), kMapped.size()) == 0) return privateV4(buf.data() + 12);
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::pair<std::string, bool> Default(const Lookup& lookup) {
  std::optional<std::string> v = lookup ? lookup("VARNEL_HUB") : std::nullopt;
  std::string hub = Normalize(v.value_or(""));
  // A variable of only blanks or slashes normalises to nothing and counts as unset.
  if (!hub.empty()) return {hub, true};
  return {std::string(kDefaultHub), false};
}

std::string Normalize(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return "";
  if (text.starts_with("http://") || text.starts_with("https://")) return std::string(text);
  return (IsLocal(text) ? "http://" : "https://") + std::string(text);
}

bool IsLocal(std::string_view addr) {
  std::string full = "http://" + std::string(addr);
  auto u = boost::urls::parse_uri(full);
  if (!u) return false;
  std::string host = u->encoded_host().decode();
  // inet_pton wants an IPv6 address without the brackets a URL puts around it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  return localIP(host);
}

}  // namespace varnel::hubaddr
