/*
 * Checks header fields and copies them to and from Beast's container. CheckHeaders stops at the
 * first bad field; PutHeaders checks nothing itself, so the check has to come first.
 */
#include "internal/net/beast_util.h"

#include <string_view>

namespace varnel::net::detail {

namespace {
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
}  // namespace

Status CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return Fail(Error("empty header name"));
    for (unsigned char c : name)
      if (!tokenChar(c)) return Failf("invalid header name {:?}", name);
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == '\0') return Failf("invalid value for header {:?}", name);
  }
  return OkStatus();
}

void PutHeaders(const Headers& headers, boost::beast::http::fields& fields) {
  // insert, unlike set, keeps fields that repeat a name.
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

Headers GetHeaders(const boost::beast::http::fields& fields) {
  Headers out;
  GetHeaders(fields, out);
  return out;
}

void GetHeaders(const boost::beast::http::fields& fields, Headers& out) {
  // Clearing keeps the vector's capacity for the new fields.
  out.clear();
  for (const auto& f : fields) out.emplace_back(f.name_string(), f.value());
}

}  // namespace varnel::net::detail
