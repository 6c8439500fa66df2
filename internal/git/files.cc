/*
 * Answers a request for one path under a session folder with a folder listing or a file's content.
 * readFiles first sends the path through resolveInside and from then on works with the real path
 * that comes back, so the later stat, listing and open depend on that check having run. Problems
 * come back as a Refusal, while a large or binary file is still a successful answer that leaves
 * the text out.
 */
#include "internal/git/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace {

constexpr std::string_view kNoSuch = "There is no {} in this thread's folder.";
constexpr std::string_view kOutside = "That path is outside the thread's folder.";
constexpr std::string_view kUnreadablePath = "That path could not be read.";
constexpr std::string_view kUnreadableFolder = "That folder could not be read.";
constexpr std::string_view kUnreadableFile = "That file could not be read.";

}  // namespace

// SHA-256 gives 32 bytes, so the result has 64 digits. A failed digest gives "", the value `hash`
// also has when there is no text.
std::string textHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::expected<Inside, Refusal> resolveInside(const std::string& folder, std::string_view requested) {
  // One leading slash is dropped so that "/src" means src in the session folder; joining an
  // absolute path below would throw the folder away.
  if (requested.starts_with('/')) requested.remove_prefix(1);
  // Normalised as text, before any link is followed: "/src/../in" becomes "in". In a relative path
  // a ".." that is left can stand only at the front, which the climbing check relies on.
  std::string rel = std::filesystem::path(requested).lexically_normal().string();
  if (rel == "." || rel == "./") rel.clear();
  while (rel.size() > 1 && rel.ends_with('/')) rel.pop_back();
  // A path that climbs out is refused before anything outside is looked
  // at, so the answer never tells what exists there.
  if (rel == ".." || rel.starts_with("../")) return std::unexpected(Refusal{std::string(kOutside)});
  const std::string joined = rel.empty() ? folder : (std::filesystem::path(folder) / rel).string();
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(joined, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::unexpected(Refusal{fmt::format(fmt::runtime(kNoSuch), rel), true});
  }
  // The text check can't see where links lead, so the real path is compared as well. Other errors,
  // such as a loop of links, get the same sentence.
  if (ec || !inside(real.string(), folder)) return std::unexpected(Refusal{std::string(kOutside)});
  return Inside{std::move(rel), real.string()};
}

std::expected<Files, Refusal> readFiles(const std::string& folder, std::string_view requested) {
  Inside in = TRY(resolveInside(folder, requested));
  struct stat st {};
  if (::stat(in.real.c_str(), &st) != 0) return std::unexpected(Refusal{std::string(kUnreadablePath), true});
  // A pipe, a socket or a device could hold a worker for as long as no one
  // writes to it, or act on being opened: only files and folders are read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(Refusal{std::string(kUnreadableFile)});
  }
  Files f{.path = in.rel, .dir = S_ISDIR(st.st_mode), .size = static_cast<int64_t>(st.st_size)};
  if (f.dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(in.real, ec);
    if (ec) return std::unexpected(Refusal{std::string(kUnreadableFolder)});
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(Refusal{std::string(kUnreadableFolder)});
      Entry e{.name = it->path().filename().string()};
      if (e.name == ".git") continue;
      struct stat es {};
      // An entry that can't be looked at, such as a link whose target is gone, stays in the list
      // as a file of size 0.
      if (::stat(it->path().c_str(), &es) == 0) {
        e.dir = S_ISDIR(es.st_mode);
        if (!e.dir) e.size = static_cast<int64_t>(es.st_size);
      }
      f.entries.push_back(std::move(e));
    }
    std::sort(f.entries.begin(), f.entries.end(), [](const Entry& a, const Entry& b) {
      if (a.dir != b.dir) return a.dir;
      return a.name < b.name;
    });
    return f;
  }
  // Opened without waiting, and looked at again once open: the path may
  // have been swapped for something else since.
  const int fd = ::open(in.real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Refusal{std::string(kUnreadableFile)});
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Refusal{std::string(kUnreadableFile)});
  }
  f.size = static_cast<int64_t>(st.st_size);
  // The limit itself is still read: 1048576 bytes pass, 1048577 do not. `binary` stays false for a
  // large file because its content is not looked at.
  if (f.size > kReadLimit) {
    f.too_large = true;
    return f;
  }
  Result<std::string> data = ReadOpen(file.get(), in.real, kReadLimit);
  if (!data) return std::unexpected(Refusal{std::string(kUnreadableFile)});
  // NUL is valid UTF-8, so it needs its own test. The hash must be taken before the text is moved
  // out.
  if (data->find('\0') == std::string::npos && ValidUtf8(*data)) {
    f.hash = textHash(*data);
    f.text = std::move(*data);
  } else {
    f.binary = true;
  }
  return f;
}

}  // namespace varnel::git
