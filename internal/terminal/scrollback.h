// The bounded scrollback of one terminal: the last bytes it printed, with
// offsets that count every byte it ever printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::terminal {

struct Scrollback {
  // Trimmed only past these, so most appends do not trim.
  static constexpr std::int64_t kMaxLines = 5500;
  static constexpr std::int64_t kKeepLines = 5000;
  static constexpr size_t kMaxBytes = 4 << 20;

  std::string buf;
  std::int64_t lines = 0;  // line feeds in buf
  std::int64_t end = 0;    // the offset just past the last byte printed

  // Appends and gives the offset of the first byte appended.
  std::int64_t record(std::string_view bytes);
};

// The one-line form of a command: its first line, cut to 79 characters and
// "…" from 80 on, or followed by " …" when more lines follow.
std::string CommandLine(std::string_view text);

}  // namespace varnel::terminal
