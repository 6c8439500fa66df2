#include "internal/tools/images.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/agent/claude/transcript.h"
#include "internal/git/run.h"
#include "internal/tools/files.h"

namespace varnel::tools {
namespace {

bool pictureName(const std::string& path) {
  const std::string base = std::filesystem::path(path).filename().string();
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

Error refused(std::string_view text = kPictureRefused) { return Errorf("{}", text); }

}  // namespace

bool PictureMagic(std::string_view h) {
  if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return true;
  if (h.size() >= 3 && h.substr(0, 3) == "\xff\xd8\xff") return true;
  if (h.size() >= 6 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return true;
  return h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP";
}

std::vector<std::string> ToolResultDirs(const std::vector<std::string>& config_dirs,
                                        const std::vector<std::string>& session_dirs,
                                        const std::vector<std::string>& conversations) {
  static const RE2 kConversation("^[0-9A-Za-z][0-9A-Za-z-]{7,79}$");
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& config : config_dirs) {
    for (const std::string& dir : session_dirs) {
      if (dir.empty()) continue;
      for (const std::string& id : conversations) {
        if (!RE2::FullMatch(id, kConversation)) continue;
        std::string p =
            config + "/projects/" + agent::claude::ProjectFolder(dir) + "/" + id + "/tool-results";
        if (seen.insert(p).second) out.push_back(std::move(p));
      }
    }
  }
  return out;
}

std::vector<std::string> WithReal(const std::vector<std::string>& dirs) {
  std::vector<std::string> out = dirs;
  for (const std::string& d : dirs)
    if (std::optional<std::string> real = git::realPath(d); real && *real != d) out.push_back(*real);
  return out;
}

bool AllowedToolImage(const std::string& path, const std::vector<std::string>& folders,
                      const std::vector<std::string>& tool_dirs) {
  for (const std::string& f : folders)
    if (!f.empty() && git::inside(path, f) && CleanPath(path) != CleanPath(f)) return true;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return std::find(tool_dirs.begin(), tool_dirs.end(), parent) != tool_dirs.end();
}

Result<Picture> OpenToolImage(const std::string& path, const std::vector<std::string>& folders_in,
                              const std::vector<std::string>& tool_in,
                              const std::function<void()>& opened_hook) {
  if (path.empty() || path.size() > 4096 || path.find('\0') != std::string::npos || !path.starts_with("/"))
    return Fail(refused());
  if (!pictureName(path)) return Fail(refused("Only PNG, JPEG, GIF and WebP pictures are shown."));
  const std::string clean = CleanPath(path);
  const std::vector<std::string> folders = WithReal(folders_in), tool_dirs = WithReal(tool_in);
  if (!AllowedToolImage(clean, folders, tool_dirs)) return Fail(refused());
  std::optional<std::string> real = git::realPath(clean);
  if (!real || !AllowedToolImage(*real, folders, tool_dirs)) return Fail(refused());
  // Non-blocking, so a named pipe cannot hold the request.
  UniqueFd fd(::open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(refused());
  if (opened_hook) opened_hook();
  struct stat opened, now;
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Fail(refused());
  std::optional<std::string> again = git::realPath(clean);
  if (!again || *again != *real) return Fail(refused());
  if (::stat(again->c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
    return Fail(refused());
  if (static_cast<size_t>(opened.st_size) > kMaxPicture)
    return Fail(refused(fmt::format("That picture is over {} MB.", kMaxPicture >> 20)));
  char head[12];
  ssize_t got;
  do {
    got = ::pread(fd.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 || !PictureMagic(std::string_view(head, static_cast<size_t>(got))))
    return Fail(refused("That file is not a PNG, JPEG, GIF or WebP picture."));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(refused());
  // Reads of the upload block as usual.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return Picture{.file = std::move(fd),
                 .name = std::filesystem::path(*real).filename().string(),
                 .size = static_cast<size_t>(opened.st_size)};
}

bool ValidTicket(std::string_view ticket) {
  static const RE2 kTicket("^[0-9a-f]{32}$");
  return RE2::FullMatch(ticket, kTicket);
}

}  // namespace varnel::tools
