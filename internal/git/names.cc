/*
 * Cuts free text down to a name for one folder level. The text is cleaned as a path and its last
 * element taken, then characters outside a small ASCII set become dashes and the ends are trimmed;
 * the short id puts a thread id through the same steps.
 */
#include "internal/git/names.h"

#include <filesystem>

#include "internal/base/text.h"

namespace varnel::git {

namespace {

// The last element of "/" + name cleaned as a path ("." and ".." resolved).
std::string lastElement(std::string_view name) {
  // The leading slash stops .. at the root, so "../../up" ends as "up".
  std::string clean = std::filesystem::path("/" + std::string(name)).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  std::string last = std::filesystem::path(clean).filename().string();
  return last.empty() ? std::string("/") : last;
}

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string safeName(std::string_view name) {
  std::string slashed(name);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::string last = lastElement(slashed);
  std::string out;
  for (std::string_view rest = last; !rest.empty();) {
    const size_t n = DecodeRune(rest).width;
    out.push_back(n == 1 && kept(rest[0]) ? rest[0] : '-');
    rest.remove_prefix(n);
  }
  // Dots and dashes go from both ends, so the result is never "..", a hidden name or one that
  // reads as an option.
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "repository";
  const size_t end = out.find_last_not_of(".-");
  return out.substr(first, end - first + 1);
}

std::string shortID(std::string_view thread_id) {
  std::string plain;
  for (char c : thread_id) {
    if (c != '-') plain.push_back(c);
  }
  std::string safe = safeName(plain);
  return safe.size() > 8 ? safe.substr(safe.size() - 8) : safe;
}

}  // namespace varnel::git
