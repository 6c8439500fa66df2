// The hub's address: where it comes from (VARNEL_HUB or the built-in
// default) and how a bare host name gets its scheme.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::hubaddr {

// Used when VARNEL_HUB is empty.
inline constexpr std::string_view kDefaultHub = "https://varnel.dev";

// Looks up one environment variable; nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment as a Lookup.
std::optional<std::string> Getenv(const std::string& name);

// VARNEL_HUB normalised, with true; the built-in default, with false, when
// that is empty.
std::pair<std::string, bool> Default(const Lookup& lookup = Getenv);

// Trims blanks and every trailing "/"; keeps an "http://" or "https://"
// address as it is; otherwise puts "http://" in front of a local address
// and "https://" in front of any other.
std::string Normalize(std::string_view text);

// True when "http://" + addr parses and its host is "localhost" or a
// loopback or private IP address.
bool IsLocal(std::string_view addr);

}  // namespace varnel::hubaddr
