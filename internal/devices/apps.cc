/*
 * Pure string helpers for app paths; neither looks at the file system.
 */
#include "internal/devices/apps.h"

namespace varnel::devices {

// "/a/B.app//" gives "B.app"; "/" alone gives an empty string.
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool builtApp(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  return path.ends_with(".app");
}

}  // namespace varnel::devices
