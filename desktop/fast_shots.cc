// The fast-shots switch as the window sees it.
#include "desktop/core.h"

namespace varnel::desktop {

FastShots CoreObject::fastShotsNow() {
  const settings::Settings s = o_.settings->Get();
  return FastShots{.on = s.fast_shots, .status = s.fast_shots ? "failed" : "off", .supported = false};
}

}  // namespace varnel::desktop
