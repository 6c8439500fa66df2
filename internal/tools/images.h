// Tool images: a picture an agent made or a tool returned, sent to the hub
// only from the session's folder or directly from the agent's own
// tool-results folders, opened so that no link, pipe or swap between the
// checks and the open lets anything else through.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace varnel::tools {

inline constexpr size_t kMaxPicture = 10 << 20;
inline constexpr std::string_view kPictureRefused =
    "Varnel shows pictures only from the session's folder or the agent's own tool results.";
inline constexpr std::string_view kPictureUnsent = "The picture could not be sent.";

// True when the first bytes are a PNG, JPEG, GIF or WebP picture's.
bool PictureMagic(std::string_view head);

// The tool-results folders of each configuration folder, session folder
// and qualifying conversation id, each once.
std::vector<std::string> ToolResultDirs(const std::vector<std::string>& config_dirs,
                                        const std::vector<std::string>& session_dirs,
                                        const std::vector<std::string>& conversations);

// The folders followed by the real path of each that differs from it.
std::vector<std::string> WithReal(const std::vector<std::string>& dirs);

// Inside one of the folders (not the folder itself), or directly in one of
// the tool-results folders.
bool AllowedToolImage(const std::string& path, const std::vector<std::string>& folders,
                      const std::vector<std::string>& tool_dirs);

struct Picture {
  UniqueFd file;     // open for reading, at its start
  std::string name;  // the base name of its real path
  size_t size = 0;
};

// Opens the picture at `path`; the error's text is the refusal for people.
// `opened` runs right after the open (tests swap the file there).
Result<Picture> OpenToolImage(const std::string& path, const std::vector<std::string>& folders,
                              const std::vector<std::string>& tool_dirs,
                              const std::function<void()>& opened = {});

// True for an upload ticket: 32 lower-case hex digits.
bool ValidTicket(std::string_view ticket);

}  // namespace varnel::tools
