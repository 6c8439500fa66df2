#include "internal/link/frame.h"

#include <algorithm>

namespace varnel::link {

Frame Encode(std::string_view type, std::string_view id, std::string_view thread_id,
             std::string_view user_id) {
  Frame f;
  f.type = type;
  f.id = id;
  f.thread_id = thread_id;
  f.user_id = user_id;
  return f;
}

std::string FrameText(const Frame& frame) { return EncodeJson(frame); }

Result<Frame> ParseFrame(std::string_view text) {
  auto f = DecodeJson<Frame>(text);
  if (!f) return Fail(Wrap(std::move(f).error(), "link: decode frame"));
  return f;
}

bool IsHubFrameType(std::string_view type) {
  return std::ranges::find(kHubFrameTypes, type) != std::end(kHubFrameTypes);
}

const MachineFrameType* LookupMachineFrameType(std::string_view type) {
  auto it = std::ranges::find(kMachineFrameTypes, type, &MachineFrameType::type);
  return it == std::end(kMachineFrameTypes) ? nullptr : &*it;
}

}  // namespace varnel::link
