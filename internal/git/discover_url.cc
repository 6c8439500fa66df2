#include "internal/git/discover_url.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/text.h"

namespace varnel::git {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool schemeChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string cleanPath(const std::string& path) {
  std::string c = std::filesystem::path(path).lexically_normal().string();
  while (c.size() > 1 && c.ends_with('/')) c.pop_back();
  return c;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<RemoteUrl> parseRemoteUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    if (!schemeChar(text[i], i == 0)) return std::nullopt;
  }
  RemoteUrl u;
  u.scheme = asciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      u.user = std::string(info.substr(0, colon));
      u.password = std::string(info.substr(colon + 1));
      u.has_password = true;
    } else {
      u.user = std::string(info);
    }
  }
  u.hostport = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : u.host) {
    if (c == '/' || c == '@' || c == '[' || c == ']') return std::nullopt;
  }
  return u;
}

std::optional<std::vector<RemoteLine>> remoteLines(const std::string& config) {
  std::ifstream in(config, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<RemoteLine> out;
  std::string line;
  bool in_remote = false;
  std::string remote;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // the reader gives up on a line this long
    std::string_view t = TrimSpace(line);
    if (t.starts_with("[")) {
      in_remote = false;
      if (t.size() >= 9 && t.starts_with("[remote \"")) {
        std::string_view name = t.substr(9);
        size_t quote = name.find('"');
        remote = std::string(name.substr(0, quote));
        in_remote = true;
      }
      continue;
    }
    if (!in_remote) continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(t.substr(0, eq)) != "url") continue;
    out.push_back(RemoteLine{remote, std::string(TrimSpace(t.substr(eq + 1)))});
  }
  return out;
}

}  // namespace varnel::git
