#include "internal/screen/detect.h"

#include "internal/screen/ffmpeg.h"
#include "internal/screen/synthetic.h"

namespace varnel::screen {

Detected Detect(const std::string& dir, const std::function<std::string(const std::string&)>& getenv,
                MacOptions mac) {
  const std::string which = getenv ? getenv("VARNEL_SCREEN_SOURCE") : "";
  if (which == "synthetic") return {.source = NewSynthetic(1280, 800), .platform = "test"};
  if (which == "testpattern") return {.source = TestPattern(), .platform = "test"};
  mac.Dir = dir + "/screen";
  std::shared_ptr<Mac> m = Mac::New(std::move(mac));
  return {.source = m, .platform = "macos", .access = [m] { return m->Access(); }, .mac = m};
}

}  // namespace varnel::screen
