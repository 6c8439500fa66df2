/*
 * Gets a picture for a frame, sent by the hub or drawn by a renderer picked for this call, and
 * stores it under design/screens. The folder is made only once the picture is in hand, so a
 * missing renderer or a failed drawing leaves none behind.
 */
#include "internal/tools/shots.h"

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/tools/files.h"

namespace varnel::tools {

std::string FrameSlug(std::string_view name) { return Slug(name, "frame"); }

Result<FrameShotDone> TakeFrameShot(const Context& ctx, const std::string& dir, const FrameShot* shot,
                                    const PickFrameFunc& pick) {
  if (shot == nullptr || (shot->html.empty() && shot->png.empty()))
    return Failf("There is no frame to draw.");
  FrameShotDone done;
  std::string picture = shot->png;
  if (picture.empty()) {
    std::optional<FramePick> renderer = pick ? pick() : std::nullopt;
    // A missing renderer is an answer, not an error.
    if (!renderer || !renderer->draw) return FrameShotDone{.no_browser = true};
    Result<std::string> drawn = renderer->draw(ctx, shot->html, shot->width, shot->height, shot->dark);
    if (!drawn) return Failf("{}", drawn.error().message());
    picture = std::move(*drawn);
    // Copied, since `picture` is still to be written below.
    done.png = Bytes(picture);
    done.engine = renderer->engine;
  }
  const std::string folder = TRY(MakeInside(dir, "design/screens"));
  std::string_view name = shot->name;
  // Only the lower-case ending goes: "Home.PNG" keeps its own and becomes "home-png.png".
  if (name.ends_with(".png")) name.remove_suffix(4);
  const std::string path = folder + "/" + FrameSlug(name) + ".png";
  // Through a temporary file: two shots of one name never mix, and a link
  // in the folder is replaced, never followed.
  if (Status st = WriteFileAtomic(path, picture, WriteOptions{.mode = 0644}); !st)
    return Failf("The picture could not be saved: {}", st.error().message());
  done.path = path;
  return done;
}

}  // namespace varnel::tools
