// Frame shots: an agent's HTML design frame drawn to a PNG picture (or a
// picture the hub sends) stored as design/screens/<slug>.png in the
// session's folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::tools {

// The "shot" sub-record of "frame_shot".
struct FrameShot {
  std::string name;
  std::string html;
  int width = 0;
  int height = 0;
  Bytes png;  // a finished picture to store instead of drawing
  bool dark = false;
};
VARNEL_RECORD(FrameShot, FIELD(name), FIELD_OMIT(html), FIELD_OMIT(width), FIELD_OMIT(height),
              FIELD_OMIT(png), FIELD_OMIT(dark));

// The answer of "frame_shot".
struct FrameShotDone {
  std::string path;
  Bytes png;  // the picture drawn; empty when the hub sent it
  bool no_browser = false;
  std::string engine;
};
VARNEL_RECORD(FrameShotDone, FIELD_OMIT(path), FIELD_OMIT(png), FIELD_OMIT(no_browser), FIELD_OMIT(engine));

// The data of a "renderer" frame: "riradur", "chrome" or "none".
struct Renderer {
  std::string renderer;
};
VARNEL_RECORD(Renderer, FIELD(renderer));

// A renderer picked for one shot: its engine word and how it draws.
struct FramePick {
  std::string engine;
  std::function<Result<std::string>(const Context&, const std::string& html, int width, int height,
                                    bool dark)>
      draw;
};
// Picks anew on every call; nothing when the machine has no renderer.
using PickFrameFunc = std::function<std::optional<FramePick>()>;

// The file name rule of frames: lower-case a-z and digits, other runs one
// "-", at most 60 characters, "frame" when empty.
std::string FrameSlug(std::string_view name);

// Draws (or takes) the picture and stores it in the session's folder `dir`
// (a real path), through a temporary file and a rename.
Result<FrameShotDone> TakeFrameShot(const Context& ctx, const std::string& dir, const FrameShot* shot,
                                    const PickFrameFunc& pick);

}  // namespace varnel::tools
