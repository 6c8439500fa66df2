#include "internal/host/folder_names.h"

#include <cctype>
#include <filesystem>

namespace varnel::runner {

std::string safeFileName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  size_t slash = s.rfind('/');
  if (slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == ':' || c == '\\') continue;
    out += c;
  }
  if (out.empty() || out == "." || out == "..") return "file";
  return out;
}

std::string shortID(const std::string& thread_id) {
  std::string safe;
  for (char c : thread_id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') safe += c;
  }
  if (safe.size() > 8) safe = safe.substr(safe.size() - 8);
  return safe.empty() ? "thread" : safe;
}

std::string sessionFolder(const std::string& project, const std::string& thread_id,
                          const std::optional<std::string>& recorded) {
  namespace fs = std::filesystem;
  fs::path sessions = fs::path(project) / ".sessions";
  std::string fallback = (sessions / shortID(thread_id)).string();
  if (!recorded || recorded->empty()) return fallback;
  fs::path rel = fs::path(*recorded).lexically_normal().lexically_relative(sessions.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return fallback;
  fs::path top = sessions / *rel.begin();
  std::error_code ec;
  return fs::is_directory(top, ec) ? top.string() : fallback;
}

}  // namespace varnel::runner
