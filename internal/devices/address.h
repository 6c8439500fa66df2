// Which addresses may be opened on a device: the whole-address test every
// address passes, and the strict rule for parties from elsewhere, which
// keeps them from opening this computer's own services (its loopback, the
// emulators' way back to it, its names and interface addresses) on a device
// that runs here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::devices {

inline constexpr std::string_view kErrOwnAddress =
    "devices: that address is this computer itself (its localhost); only its owner opens those on its devices";
inline constexpr std::string_view kErrPlainAddress =
    "devices: from elsewhere only a plain web address is opened on a device, like https://www.example.com/page";

// An IP address; IPv4 addresses are kept in their 4-byte form.
struct ipAddr {
  std::array<uint8_t, 16> b{};
  bool v4 = false;

  static std::optional<ipAddr> parse(std::string_view text);
  static ipAddr fromV4(uint32_t a);
  // The 4-byte form of an IPv4-mapped address; the address itself otherwise.
  ipAddr unmap() const;
  uint32_t v4Value() const;
  friend bool operator==(const ipAddr&, const ipAddr&) = default;
};

// What this computer is called and where it is reached; read afresh at each
// test. A failure leaves its list empty.
class hostInfo {
 public:
  virtual ~hostInfo() = default;
  virtual Result<std::string> hostName() const = 0;
  virtual Result<std::vector<ipAddr>> interfaceAddrs() const = 0;
};

// The system's host name and network interfaces.
std::shared_ptr<const hostInfo> systemHost();

// Every address must pass this before a device opens it.
Status checkURL(std::string_view address);

// The rule for parties from elsewhere.
Status strictAddress(std::string_view address, const hostInfo& host);

// A host name read as IPv4 in the manner of inet_aton, with Go's integer
// prefixes ("0x", "0o", "0b", a leading "0") and underscores between digits.
std::optional<uint32_t> inetAton(std::string_view host);
// The label is digits, or "0x" and hexadecimal digits.
bool numeric(std::string_view label);
// The address reaches this computer itself.
bool ownIP(const ipAddr& a, const hostInfo& host);
// The IPv4 address inside an IPv6 one (compatible, NAT64, 6to4), if any.
std::optional<ipAddr> embeddedIPv4(const ipAddr& a);
// The host name, its first label, and that label with ".local", lower-cased.
std::vector<std::string> ownNames(const hostInfo& host);

}  // namespace varnel::devices
