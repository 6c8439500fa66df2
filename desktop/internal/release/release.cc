#include "desktop/internal/release/release.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <optional>

namespace varnel::desktop::release {

namespace {

const RE2& pattern() {
  static const RE2 re(
      R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(\+[0-9A-Za-z.-]{1,64})?$)");
  return re;
}

// The three numbers of a valid version; nothing for an invalid one.
std::optional<std::array<long long, 3>> parse(std::string_view v) {
  std::array<re2::StringPiece, 3> parts;
  if (!RE2::FullMatch(v, pattern(), &parts[0], &parts[1], &parts[2])) return std::nullopt;
  std::array<long long, 3> out{};
  for (size_t i = 0; i < 3; i++) {
    // Nine digits at most, so the conversion cannot overflow.
    (void)std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), out[i]);
  }
  return out;
}

}  // namespace

bool Valid(std::string_view version) { return RE2::FullMatch(version, pattern()); }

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
