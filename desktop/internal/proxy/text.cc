// The proxy's text work: cookies, queries and marking pages.
#include <charconv>

#include <fmt/format.h>

#include "desktop/internal/proxy/proxy.h"
#include "internal/base/text.h"

namespace varnel::desktop::proxy {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) { return net::HeaderNameEqual(a, b); }

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// A cookie value as Go reads one: surrounding quotes are taken off, and
// only printable ASCII other than '"', ';' and '\' may be in it (spaces and
// commas are let through, as browsers do).
std::optional<std::string> cookieValue(std::string_view v) {
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return std::nullopt;
  }
  return std::string(v);
}

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Form decoding: "+" is a space and %XX a byte; a broken escape stays as
// it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 && fromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (unescape(part.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
  }
  return "";
}

std::optional<long long> SetCookie::MaxAge() const {
  for (const auto& [k, v] : attrs) {
    if (!equalFold(k, "Max-Age")) continue;
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
  }
  return std::nullopt;
}

std::string SetCookie::String() const {
  std::string out = name + "=" + value;
  for (const auto& [k, v] : attrs) {
    out += "; " + k;
    if (!v.empty()) out += "=" + v;
  }
  return out;
}

std::optional<SetCookie> ParseSetCookie(std::string_view field) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t semi = field.find(';');
    parts.push_back(TrimSpace(field.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    field.remove_prefix(semi + 1);
  }
  const size_t eq = parts[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie c;
  c.name = std::string(TrimSpace(parts[0].substr(0, eq)));
  if (!validName(c.name)) return std::nullopt;
  auto value = cookieValue(parts[0].substr(eq + 1));
  if (!value) return std::nullopt;
  c.value = *value;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const size_t aeq = parts[i].find('=');
    std::string k(TrimSpace(parts[i].substr(0, aeq)));
    std::string v = aeq == std::string_view::npos ? "" : std::string(TrimSpace(parts[i].substr(aeq + 1)));
    if (!validName(k)) continue;
    c.attrs.emplace_back(std::move(k), std::move(v));
  }
  return c;
}

std::vector<std::pair<std::string, std::string>> RequestCookies(const net::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : headers) {
    if (!net::HeaderNameEqual(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string name(part.substr(0, eq));
      if (!validName(name)) continue;
      auto value = cookieValue(part.substr(eq + 1));
      if (!value) continue;
      out.emplace_back(std::move(name), std::move(*value));
    }
  }
  return out;
}

// The first "<html" followed by white space or ">" (any letter case) gets
// the classes: put in front of an existing class="..." value inside the
// tag, or as a new class attribute right behind "<html". Every other byte
// stays as it was.
std::string Mark(std::string page, std::string_view classes) {
  // Looked for in place, in any letter case: a page may be 8 MiB, and a
  // lowered copy of it would cost as much again.
  auto at_lower = [&](size_t i, std::string_view word) {
    if (i + word.size() > page.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (lowerAscii(page[i + k]) != word[k]) return false;
    return true;
  };
  size_t at = 0;
  for (;; ++at) {
    at = page.find('<', at);
    if (at == std::string::npos) return page;
    if (!at_lower(at, "<html")) continue;
    const size_t after = at + 5;
    if (after < page.size() && std::string_view("\t\n\r >").find(page[after]) != std::string_view::npos)
      break;
  }
  const size_t close = page.find('>', at);
  if (close == std::string::npos) return page;
  size_t cls = std::string::npos;
  for (size_t i = at; i < close && cls == std::string::npos; ++i)
    if (at_lower(i, "class=\"")) cls = i;
  if (cls != std::string::npos) {
    page.insert(cls + 7, std::string(classes) + " ");
  } else {
    page.insert(at + 5, fmt::format(" class=\"{}\"", classes));
  }
  return page;
}

}  // namespace varnel::desktop::proxy
