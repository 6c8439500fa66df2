#include <vector>

#include "testing/fuzz/properties.h"

namespace varnel::fuzz {

std::span<const Target> Targets() {
  static const std::vector<Target> targets = {JsonTarget(), FrameTarget(), EventTarget(), ShellTarget(),
                                              SettingsTarget()};
  return targets;
}

const Target* FindTarget(std::string_view name) {
  for (const Target& t : Targets()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace varnel::fuzz
