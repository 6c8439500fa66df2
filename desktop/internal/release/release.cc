#include "desktop/internal/release/release.h"

#include <array>
#include <expected>

namespace varnel::desktop::release {

namespace {

constexpr size_t kMostDigits = 9;
constexpr size_t kMostBuild = 64;

constexpr std::string_view kNotThree = "it is not three numbers joined by single dots";
constexpr std::string_view kNotDigits = "a number holds a character other than a digit";
constexpr std::string_view kLeadingZero = "a number has a leading zero";
constexpr std::string_view kTooLong = "a number has more than 9 digits";
constexpr std::string_view kNoBuild = "the build part after the plus sign is empty";
constexpr std::string_view kLongBuild = "the build part is longer than 64 characters";
constexpr std::string_view kBuildChars =
    "the build part holds a character other than a letter, a digit, a dot or a hyphen";

bool digit(char c) { return c >= '0' && c <= '9'; }
bool buildChar(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

// The three numbers of a release version, or the rule it breaks, the first
// met from the left.
std::expected<std::array<long long, 3>, std::string_view> parse(std::string_view v) {
  const size_t plus = v.find('+');
  std::string_view rest = v.substr(0, plus);
  std::array<long long, 3> out{};
  for (size_t i = 0; i < 3; i++) {
    const size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::unexpected(kNotThree);
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return std::unexpected(kNotThree);
    for (char c : part) {
      if (!digit(c)) return std::unexpected(kNotDigits);
    }
    if (part.size() > 1 && part[0] == '0') return std::unexpected(kLeadingZero);
    if (part.size() > kMostDigits) return std::unexpected(kTooLong);
    // Nine digits at most, so the sum cannot overflow.
    for (char c : part) out[i] = out[i] * 10 + (c - '0');
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  if (plus == std::string_view::npos) return out;
  const std::string_view build = v.substr(plus + 1);
  if (build.empty()) return std::unexpected(kNoBuild);
  if (build.size() > kMostBuild) return std::unexpected(kLongBuild);
  for (char c : build) {
    if (!buildChar(c)) return std::unexpected(kBuildChars);
  }
  return out;
}

}  // namespace

bool Valid(std::string_view version) { return parse(version).has_value(); }

std::string_view Broken(std::string_view version) {
  auto p = parse(version);
  return p ? std::string_view() : p.error();
}

std::string Core(std::string_view version) { return std::string(version.substr(0, version.find('+'))); }

int Compare(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  for (size_t i = 0; i < 3; i++) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

bool Newer(std::string_view a, std::string_view b) { return Valid(a) && Valid(b) && Compare(a, b) == 1; }

}  // namespace varnel::desktop::release
