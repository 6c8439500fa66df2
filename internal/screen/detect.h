// Picking the screen source when the app starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/screen/mac.h"
#include "internal/screen/source.h"

namespace varnel::screen {

struct Detected {
  std::shared_ptr<Source> source;
  std::string platform;   // "macos" or "test"
  screen::Access access;  // none for the test sources
  std::string note;
  std::shared_ptr<Mac> mac;  // none for the test sources
};

// VARNEL_SCREEN_SOURCE "synthetic" or "testpattern" picks a test source;
// anything else the Mac's screen, its helper built under <dir>/screen.
// `mac` fills in the Mac's tool paths and clock.
Detected Detect(const std::string& dir, const std::function<std::string(const std::string&)>& getenv,
                MacOptions mac = {});

}  // namespace varnel::screen
