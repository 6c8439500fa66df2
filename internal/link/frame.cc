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

std::string FrameTypeOf(std::string_view text) {
  size_t at = text.find("\"type\"");
  if (at == std::string_view::npos) return "";
  size_t i = at + 6;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != ':') return "";
  ++i;
  blanks();
  if (i >= text.size() || text[i] != '"') return "";
  size_t end = text.find('"', i + 1);
  if (end == std::string_view::npos) return "";
  std::string_view type = text.substr(i + 1, end - i - 1);
  // Only a plain word is told; anything else could be someone's text.
  bool plain = !type.empty() && type.size() <= 40 &&
               std::ranges::all_of(type, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return plain ? std::string(type) : "";
}

Result<Frame> ParseFrame(std::string_view text) {
  // Half a surrogate pair, as a browser sends when it cuts text, reads as
  // U+FFFD: the kit's reader takes it as Go's does.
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
