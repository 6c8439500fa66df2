/*
 * Decides which addresses may be opened on devices. checkURL is the broad check: a whole address
 * of reasonable length with a scheme outside a short refused list. strictAddress is the narrow
 * one: plain http or https whose host is not this computer. For that it compares the host with
 * fixed names and the host's own names, and turns numeric hosts into an ipAddr for ownIP, which
 * applies fixed ranges before it asks hostInfo for the interface addresses. Neither check calls
 * the other.
 */
#include "internal/devices/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/url/parse.hpp>

namespace varnel::devices {
namespace {

constexpr std::string_view kErrWholeAddress =
    "devices: give a whole address, like https://www.example.com/page or myapp://settings";
constexpr size_t kLongestAddress = 2048;
// Entries must be lowercase, as checkURL lowers the scheme before it looks here.
constexpr std::array<std::string_view, 6> kRefusedSchemes = {"file",       "content", "intent",
                                                             "javascript", "data",    "android-app"};
// Names that always mean this computer, as a device running here sees it.
constexpr std::array<std::string_view, 8> kOwnHosts = {
    "localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback", "10.0.2.2", "10.0.3.2",
    "0.0.0.0",   "host.docker.internal"};

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char lowerc(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (lowerc(c) >= 'a' && lowerc(c) <= 'f'); }

// The scheme, when the address begins with one: a letter, then up to 31
// letters, digits, "+", "." or "-", then ":".
std::optional<std::string_view> schemeOf(std::string_view a) {
  if (a.empty() || !isAlpha(a[0])) return std::nullopt;
  for (size_t i = 1; i < a.size() && i <= 32; ++i) {
    const char c = a[i];
    if (c == ':') return a.substr(0, i);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '.' && c != '-') return std::nullopt;
  }
  return std::nullopt;
}

// Underscores stand only between digits (or after a base prefix), as Go's
// integer reading allows them.
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' for none yet, '0' for a digit, '_' for an underscore, '!'
  // for anything else. So 1_000 passes, while 1__0 and 1_ do not.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lowerc(s[1]) == 'b' || lowerc(s[1]) == 'o' || lowerc(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets 0x_1 pass.
    saw = '0';
    hex = lowerc(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && isHex(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// One part of an inet_aton address: an unsigned number of at most 32 bits.
std::optional<uint32_t> parsePart(std::string_view s0) {
  if (s0.empty()) return std::nullopt;
  std::string_view s = s0;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare 0x goes to the octal branch below and
    // fails there on the x.
    if (s.size() >= 3 && lowerc(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerc(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerc(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // For a lone 0 this leaves nothing to read, and the loop below yields 0.
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (isDigit(c)) {
      d = c - '0';
    } else if (lowerc(c) >= 'a' && lowerc(c) <= 'z') {
      // Letters past f get values too; the comparison with the base turns them away.
      d = lowerc(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after each digit, so n is below 2^32 before it is multiplied by at most 16, and the
    // 64-bit sum cannot wrap.
    if (n > UINT32_MAX) return std::nullopt;
  }
  // Takes s0 and not s, because underscoreOK has to see the prefix itself.
  if (underscores && !underscoreOK(s0)) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// Compares only as many leading bytes as are listed, so the length of the list sets the prefix
// length: 12 bytes make a /96.
bool inPrefix(const ipAddr& a, std::initializer_list<uint8_t> bytes) {
  size_t i = 0;
  for (uint8_t b : bytes) {
    if (a.b[i++] != b) return false;
  }
  return true;
}

// The rules that need no interface list.
bool ownByRule(const ipAddr& a) {
  if (a.v4) {
    const uint32_t v = a.v4Value();
    if ((v >> 24) == 127 || v == 0) return true;                    // loopback, unspecified
    if ((v >> 16) == 0xa9fe) return true;                           // 169.254/16
    if ((v >> 8) == 0xe00000) return true;                          // 224.0.0.0/24
    if ((v >> 8) == 0x0a0002 || (v >> 8) == 0x0a0003) return true;  // the emulators' way back
    return false;
  }
  // Parsed once, on first use; the literal is valid, so the optional holds a value.
  static const ipAddr kLoop = *ipAddr::parse("::1");
  if (a == kLoop || a == ipAddr{}) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // The low four bits of the second byte are the multicast scope and the high four are flags, so
  // ff02 and ff12 both match.
  if (a.b[0] == 0xff && (a.b[1] & 0x0f) == 0x02) return true;  // link-local multicast
  if (a.b[0] == 0xff && (a.b[1] & 0x0f) == 0x01) return true;  // interface-local multicast
  return false;
}

class systemHostInfo final : public hostInfo {
 public:
  Result<std::string> hostName() const override {
    char buf[256] = {};
    // One byte is held back and the buffer starts zeroed, so the name is terminated even if the
    // system cuts it short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return Failf("devices: the host name could not be read");
    return std::string(buf);
  }
  Result<std::vector<ipAddr>> interfaceAddrs() const override {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Failf("devices: the network interfaces could not be read");
    std::vector<ipAddr> out;
    for (const struct ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface may be listed without an address.
      if (!i->ifa_addr) continue;
      ipAddr a;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        // The system gives the address in network byte order, while fromV4 takes a plain number.
        a = ipAddr::fromV4(ntohl(sin->sin_addr.s_addr));
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        std::memcpy(a.b.data(), &sin6->sin6_addr, 16);
        a = a.unmap();
      } else {
        continue;
      }
      // A copy by value, so nothing in the result points into the list, which is freed after the
      // loop.
      out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::optional<ipAddr> ipAddr::parse(std::string_view text) {
  std::string t(text);
  ipAddr a;
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) return fromV4(ntohl(v4.s_addr));
  if (::inet_pton(AF_INET6, t.c_str(), a.b.data()) == 1) return a;
  return std::nullopt;
}

// The number goes into the last four bytes, the same place where a mapped IPv6 address carries it,
// so v4Value can read both.
ipAddr ipAddr::fromV4(uint32_t v) {
  ipAddr a;
  a.v4 = true;
  a.b[12] = static_cast<uint8_t>(v >> 24);
  a.b[13] = static_cast<uint8_t>(v >> 16);
  a.b[14] = static_cast<uint8_t>(v >> 8);
  a.b[15] = static_cast<uint8_t>(v);
  return a;
}

ipAddr ipAddr::unmap() const {
  if (v4) return *this;
  if (inPrefix(*this, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return fromV4(v4Value());
  return *this;
}

// Does not look at the v4 flag: embeddedIPv4 also uses it for the last 32 bits of an IPv6 address.
uint32_t ipAddr::v4Value() const {
  return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
}

// One shared object for all callers. It keeps no state and asks the system on each call, so a
// changed interface is seen at the next check.
std::shared_ptr<const hostInfo> systemHost() {
  static const auto host = std::make_shared<const systemHostInfo>();
  return host;
}

Status checkURL(std::string_view address) {
  const auto whole = [] { return Fail(Error(std::string(kErrWholeAddress))); };
  if (address.empty() || address.size() > kLongestAddress) return whole();
  // The length 5 is given because the list ends in a zero byte, at which a plain C string would
  // stop.
  if (address.find_first_of(std::string_view(" \n\r\t\0", 5)) != std::string_view::npos) return whole();
  if (address.starts_with("-")) return whole();
  auto scheme = schemeOf(address);
  if (!scheme) return whole();
  for (char c : address) {
    // Without the cast, bytes from 128 up could be negative and count as control characters. Here
    // they are allowed, while strictAddress refuses them.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return whole();
  }
  const std::string s = lower(*scheme);
  if (std::find(kRefusedSchemes.begin(), kRefusedSchemes.end(), s) != kRefusedSchemes.end()) {
    return Failf("devices: {}: addresses are not opened on devices", s);
  }
  return OkStatus();
}

// Expects a lowercased label. It says whether the label looks like a number, not whether it is
// valid: 08 and a bare 0x both count, and inetAton then refuses them.
bool numeric(std::string_view label) {
  if (label.empty()) return false;
  if (label.starts_with("0x")) {
    return std::all_of(label.begin() + 2, label.end(),
                       [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
  }
  return std::all_of(label.begin(), label.end(), isDigit);
}

std::optional<uint32_t> inetAton(std::string_view host) {
  std::vector<uint32_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    auto part =
        parsePart(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  switch (parts.size()) {
    case 1:
      return parts[0];
    case 2:
      // With two parts the last one has 24 bits to fill; with three, below, it has 16.
      if (parts[0] > 255 || parts[1] >= (1u << 24)) return std::nullopt;
      return (parts[0] << 24) | parts[1];
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] > 65535) return std::nullopt;
      return (parts[0] << 24) | (parts[1] << 16) | parts[2];
    case 4:
      for (uint32_t p : parts) {
        if (p > 255) return std::nullopt;
      }
      return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    default:
      return std::nullopt;
  }
}

std::optional<ipAddr> embeddedIPv4(const ipAddr& a0) {
  const ipAddr a = a0.unmap();
  if (a.v4) return std::nullopt;
  auto last4 = [&] { return ipAddr::fromV4(a.v4Value()); };
  // These prefixes carry the IPv4 address in the last four bytes.
  if (inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return last4();
  if (inPrefix(a, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return last4();
  if (inPrefix(a, {0, 0x64, 0xff, 0x9b, 0, 1})) return last4();
  // 6to4 carries the IPv4 address right after the prefix instead, in bytes 2 to 5: 2002:7f00:1::
  // holds 127.0.0.1.
  if (inPrefix(a, {0x20, 0x02})) {
    return ipAddr::fromV4((uint32_t{a.b[2]} << 24) | (uint32_t{a.b[3]} << 16) | (uint32_t{a.b[4]} << 8) |
                          a.b[5]);
  }
  return std::nullopt;
}

bool ownIP(const ipAddr& a0, const hostInfo& host) {
  const ipAddr a = a0.unmap();
  // The fixed rules come first, so an address they settle needs no interface list.
  if (ownByRule(a)) return true;
  if (auto inner = embeddedIPv4(a); inner && ownByRule(*inner)) return true;
  if (auto addrs = host.interfaceAddrs()) {
    for (const ipAddr& own : *addrs) {
      const ipAddr o = own.unmap();
      if (o == a) return true;
      // An address that wraps one of this computer's own also counts: 2002:c0a8:105:: matches an
      // interface with 192.168.1.5.
      if (auto inner = embeddedIPv4(a); inner && o == *inner) return true;
    }
  }
  return false;
}

std::vector<std::string> ownNames(const hostInfo& host) {
  auto name = host.hostName();
  if (!name) return {};
  std::string n = lower(*name);
  // strictAddress drops a final dot from its name as well, so the two forms compare equal.
  if (n.ends_with(".")) n.pop_back();
  if (n.empty()) return {};
  const std::string first = n.substr(0, n.find('.'));
  // MyBox.Lan gives mybox.lan, mybox and mybox.local. A name without a dot gives the same first
  // two, which does no harm.
  return {n, first, first + ".local"};
}

Status strictAddress(std::string_view address, const hostInfo& host) {
  const auto plainErr = [] { return Fail(Error(std::string(kErrPlainAddress))); };
  const auto ownErr = [] { return Fail(Error(std::string(kErrOwnAddress))); };
  for (char c : address) {
    // Bytes beyond ASCII fail this test whether char is signed or not: they are either below '!'
    // or above '~'.
    if (c < '!' || c > '~' || c == '\\') return plainErr();
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return plainErr();
  const std::string scheme = lower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if ((scheme != "http" && scheme != "https") || !rest.starts_with("//")) return plainErr();
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refusing % here means the host holds no escapes, so the comparisons below see it as it is
  // written.
  if (authority.empty() || authority.find_first_of("@%") != std::string_view::npos) return plainErr();

  auto u = boost::urls::parse_uri(boost::core::string_view(address.data(), address.size()));
  if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo()) return plainErr();
  // The host from the authority as written: Boost.URL 1.81 reads
  // "1.2.3.4.5" as the IPv4 address 1.2.3.4.
  std::string_view hostPart = authority;
  // A bracketed host has colons of its own, so it is cut at the bracket and not at the last colon:
  // [::1]:80 gives ::1.
  if (hostPart.starts_with("[")) {
    const size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return plainErr();
    hostPart = hostPart.substr(1, close - 1);
  } else if (const size_t port = hostPart.rfind(':'); port != std::string_view::npos) {
    hostPart = hostPart.substr(0, port);
  }
  const std::string h = lower(hostPart);

  if (authority.starts_with("[")) {
    auto ip = ipAddr::parse(h);
    if (!ip) return plainErr();
    if (ownIP(*ip, host)) return ownErr();
    return OkStatus();
  }
  for (char c : h) {
    if (!(c >= 'a' && c <= 'z') && !isDigit(c) && c != '.' && c != '-' && c != '_') return plainErr();
  }
  std::string name = h;
  if (name.ends_with(".")) name.pop_back();
  if (name.empty() || name.find("..") != std::string::npos) return plainErr();
  if (std::find(kOwnHosts.begin(), kOwnHosts.end(), name) != kOwnHosts.end()) return ownErr();
  if (name.ends_with(".localhost")) return ownErr();
  for (const std::string& own : ownNames(host)) {
    if (name == own) return ownErr();
  }
  const std::string_view lastLabel =
      std::string_view(name).substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
  if (numeric(lastLabel)) {
    auto v4 = inetAton(name);
    if (!v4) return plainErr();
    if (ownIP(ipAddr::fromV4(*v4), host)) return ownErr();
  }
  return OkStatus();
}

}  // namespace varnel::devices
