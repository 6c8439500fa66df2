// Sources for development: ffmpeg's moving test pattern, cut into H.264
// pictures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "internal/screen/source.h"

namespace varnel::screen {

// A source that runs ffmpeg and cuts its H.264 output into pictures.
struct FFmpegOptions {
  std::string Path;  // "" finds "ffmpeg" on the search path
  // The input arguments, with the width and height of what they produce.
  struct Args {
    std::vector<std::string> args;
    int width = 0, height = 0;
  };
  std::function<Result<Args>(const Context&)> Input;
  // Applies one event, given the stream's width and height; none: the
  // source takes no input.
  std::function<Status(const screen::Input&, int width, int height)> Send;
  // Whether input can be applied now; none means yes.
  std::function<bool()> Inputs;
};

class FFmpeg : public Source {
 public:
  explicit FFmpeg(FFmpegOptions o) : o_(std::move(o)) {}
  bool CanInput() override;
  std::vector<std::string> Codecs() override { return {"h264"}; }
  Result<std::unique_ptr<Stream>> Start(const Context& ctx, const Want& want) override;

 private:
  const FFmpegOptions o_;
};

// ffmpeg's encoding arguments for a viewer's wish: fastest, zero latency,
// baseline, no B-frames, a key picture every 60, parameter sets and
// delimiters on every unit.
std::vector<std::string> Encoding(const Want& want);

// A 1280×720 moving test pattern at 30 pictures a second.
std::shared_ptr<FFmpeg> TestPattern(std::string path = "");

// The last 2048 bytes written to it.
class Tail {
 public:
  void Write(std::string_view s);
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::string buf_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel::screen
