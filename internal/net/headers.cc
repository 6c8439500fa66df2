/*
 * Looks up and replaces fields in an ordered header list by a linear scan that folds ASCII letters
 * alone, so the locale plays no part. HeaderValue and HasHeader go through FindHeader, so the
 * first of several equal names wins.
 */
#include <algorithm>

#include "internal/net/http.h"

namespace varnel::net {

namespace {
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return foldCase(x) == foldCase(y); });
}

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (HeaderNameEqual(k, name)) return v;
  return std::nullopt;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  return FindHeader(headers, name).value_or("");
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return FindHeader(headers, name).has_value();
}

void SetHeader(Headers& headers, std::string_view name, std::string_view value) {
  // Erasing first drops duplicates too; the new field then goes to the end, not to the old one's
  // place.
  std::erase_if(headers, [&](const auto& kv) { return HeaderNameEqual(kv.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

}  // namespace varnel::net
