/*
 * Grants use of any device unless `watch` is set, which limits it to `use`.
 */
#include "internal/link/devices.h"

#include <algorithm>

namespace varnel::link {

bool DeviceGrant::Uses(std::string_view device) const {
  return !watch || std::find(use.begin(), use.end(), device) != use.end();
}

}  // namespace varnel::link
