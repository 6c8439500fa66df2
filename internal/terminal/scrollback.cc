#include "internal/terminal/scrollback.h"

#include <algorithm>

#include "internal/base/text.h"

namespace varnel::terminal {

std::int64_t Scrollback::record(std::string_view bytes) {
  const std::int64_t at = end;
  buf.append(bytes);
  lines += std::count(bytes.begin(), bytes.end(), '\n');
  end += static_cast<std::int64_t>(bytes.size());
  if (lines <= kMaxLines && buf.size() <= kMaxBytes) return at;

  size_t cut = 0;
  for (std::int64_t drop = lines - kKeepLines; drop > 0; --drop) {
    const size_t nl = buf.find('\n', cut);
    if (nl == std::string::npos) break;
    cut = nl + 1;
    --lines;
  }
  if (buf.size() - cut > kMaxBytes) {
    const size_t window = buf.size() - kMaxBytes;
    const size_t nl = buf.find('\n', window);
    cut = nl == std::string::npos ? window : nl + 1;
    lines = std::count(buf.begin() + static_cast<std::ptrdiff_t>(cut), buf.end(), '\n');
  }
  // A fresh buffer, so the old one's memory goes.
  buf = std::string(buf, cut);
  return at;
}

std::string CommandLine(std::string_view text) {
  text = TrimSpace(text);
  const size_t nl = text.find('\n');
  std::string_view line = TrimSpace(text.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  size_t runes = 0, at = 0, cut79 = 0;
  while (at < line.size()) {
    if (runes == 79) cut79 = at;
    at += std::max<size_t>(1, DecodeRune(line.substr(at)).width);
    ++runes;
  }
  if (runes >= 80) return std::string(line.substr(0, cut79)) + "…";
  if (!TrimSpace(rest).empty()) return std::string(line) + " …";
  return std::string(line);
}

}  // namespace varnel::terminal
