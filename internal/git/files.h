// Reading a file or listing a folder of a session's folder for the hub,
// with the guard that keeps every read inside that folder: paths are
// resolved through their links first, so a link that leads out is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"

namespace varnel::git {

// Files larger than this are answered without their text.
inline constexpr int64_t kReadLimit = 1024 * 1024;

struct Entry {
  std::string name;
  bool dir = false;
  int64_t size = 0;
};
VARNEL_RECORD(Entry, FIELD(name), FIELD(dir), FIELD(size));

// The answer to `files`.
struct Files {
  std::string path;
  bool dir = false;
  std::vector<Entry> entries;
  int64_t size = 0;
  bool binary = false;
  bool too_large = false;
  std::string text;
  std::string hash;
};
VARNEL_RECORD(Files, FIELD(path), FIELD(dir), FIELD_OMIT(entries), FIELD(size), FIELD(binary),
              FIELD(too_large), FIELD_OMIT(text), FIELD_OMIT(hash));

// A refusal for people; not_found when the thing asked for is not there.
struct Refusal {
  std::string error;
  bool not_found = false;
};

struct Inside {
  std::string rel;   // the cleaned path relative to the folder; "" for the folder itself
  std::string real;  // its real path
};

// `folder` is the session folder in its real form.
std::expected<Inside, Refusal> resolveInside(const std::string& folder, std::string_view requested);
std::expected<Files, Refusal> readFiles(const std::string& folder, std::string_view requested);
// The lower-case hexadecimal SHA-256 of a text.
std::string textHash(std::string_view text);

}  // namespace varnel::git
