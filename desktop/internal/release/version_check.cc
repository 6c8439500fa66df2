// The configure step's check of the build's version (VARNEL_VERSION): the
// text it is given is "dev" or a release version, by the rule the core
// holds its own version to at start. Prints the rule the text breaks and
// fails when it breaks one.
#include <cstdio>
#include <string_view>

#include "desktop/internal/release/release.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: version_check <version>\n", stderr);
    return 2;
  }
  const std::string_view version = argv[1];
  if (version == varnel::desktop::release::kDevelopment) return 0;
  const std::string_view broken = varnel::desktop::release::Broken(version);
  if (broken.empty()) return 0;
  std::fwrite(broken.data(), 1, broken.size(), stdout);
  return 1;
}
