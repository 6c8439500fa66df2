#include "internal/tools/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/git/run.h"

namespace varnel::tools {
namespace {

constexpr std::string_view kOutside = "That path is outside the session's folder.";
constexpr std::string_view kFolderOutside =
    "The folder {} could not be made: it leads outside the session's folder.";
constexpr std::string_view kFolderFailed = "The folder {} could not be made: {}";
constexpr int kMaxPlanNames = 99;

// One lock per file being saved, by its real path, held from the read to
// the rename: two saves over one base give one save and one conflict.
class FileLocks {
 public:
  class Held {
   public:
    Held(FileLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    ~Held() { locks_.release(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    FileLocks& locks_;
    std::string key_;
  };

  std::unique_ptr<Held> take(const std::string& key) {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() VARNEL_REQUIRES(mu_) { return !held_.contains(key); });
    held_[key] = true;
    return std::make_unique<Held>(*this, key);
  }

 private:
  void release(const std::string& key) {
    MutexLock lock(mu_);
    held_.erase(key);
    cv_.notify_all();
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> held_ VARNEL_GUARDED_BY(mu_);
};

FileLocks& fileLocks() {
  static FileLocks* locks = new FileLocks;  // lives as long as the process
  return *locks;
}

SaveAnswer refuse(std::string_view text) { return SaveAnswer{.error = std::string(text)}; }

}  // namespace

std::string TextHash(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string Slug(std::string_view text, std::string_view fallback) {
  std::string out;
  bool dash = false;
  for (char c : text) {
    if (out.size() >= 60) break;
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      // A run of other characters is one dash, never the first character.
      if (dash && !out.empty()) out += '-';
      dash = false;
      if (out.size() < 60) out += l;
    } else {
      dash = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string(fallback) : out;
}

std::string PlanSlug(std::string_view title) { return Slug(title, "plan"); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

Status ReplaceFile(const std::string& path, std::string_view content, unsigned perm) {
  const std::string name = std::filesystem::path(path).filename().string();
  return WriteFileAtomic(
      path, content,
      WriteOptions{.mode = static_cast<mode_t>(perm & 0777), .temp_prefix = "." + name + ".varnel-"});
}

SaveAnswer SaveFile(const std::string& dir, const WriteFile* w) {
  if (w == nullptr) return refuse("Which file?");
  std::string_view raw = w->path;
  if (raw.starts_with("/")) raw.remove_prefix(1);
  const std::string rel = CleanPath(raw);
  if (rel == "." || raw.empty()) return refuse("Name a file of the session's folder.");
  if (w->base.empty()) return refuse("Open the file again before saving it.");
  if (w->text.size() > kMaxSavedText) return refuse("This file is over 1 MiB, too large to save here.");
  if (w->text.find('\0') != std::string::npos || !ValidUtf8(w->text))
    return refuse("Only text files can be saved here.");
  for (const auto& part : std::filesystem::path(rel))
    if (part == ".git") return refuse("Files in .git are not edited here.");
  const std::string joined = dir + "/" + rel;
  struct stat st;
  if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return refuse("That file is a link; open what it points to instead.");
  errno = 0;
  std::optional<std::string> real = git::realPath(joined);
  if (!real) {
    if (errno == ENOENT)
      return SaveAnswer{.error = fmt::format("There is no {} in this session's folder any more.", rel),
                        .not_found = true};
    return refuse(kOutside);
  }
  if (!git::inside(*real, dir) || *real == dir) return refuse(kOutside);

  std::unique_ptr<FileLocks::Held> held = fileLocks().take(*real);
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse("Only files can be saved, not folders.");
  Result<std::string> now = ReadFile(*real);
  if (!now) return refuse("That file could not be read.");
  const std::string current = TextHash(*now);
  if (current != w->base)
    return SaveAnswer{
        .saved = Saved{
            .path = rel, .size = static_cast<std::int64_t>(now->size()), .hash = current, .conflict = true}};
  if (Status st2 = ReplaceFile(*real, w->text, st.st_mode & 0777); !st2)
    return refuse("The file could not be saved: " + st2.error().message());
  return SaveAnswer{
      .saved =
          Saved{.path = rel, .size = static_cast<std::int64_t>(w->text.size()), .hash = TextHash(w->text)}};
}

Result<std::string> MakeInside(const std::string& dir, const std::string& rel) {
  std::string cur = dir;
  for (const auto& part : std::filesystem::path(rel)) {
    const std::string next = cur + "/" + part.string();
    if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST)
      return Failf(fmt::runtime(kFolderFailed), rel, std::strerror(errno));
    std::optional<std::string> real = git::realPath(next);
    if (!real) return Failf(fmt::runtime(kFolderFailed), rel, std::strerror(errno));
    // A committed link may point anywhere: nothing is made or written past
    // one that leaves the session's folder.
    if (!git::inside(*real, dir) || *real == dir) return Failf(fmt::runtime(kFolderOutside), rel);
    struct stat st;
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Failf(fmt::runtime(kFolderFailed), rel, "it is not a folder");
    cur = *real;
  }
  return cur;
}

Result<std::string> SavePlanFile(const std::string& dir, const SavePlan* plan) {
  if (plan == nullptr || TrimSpace(plan->text).empty()) return Failf("There is no plan to save.");
  static const RE2 kDate(R"(^\d{4}-\d{2}-\d{2}$)");
  if (!RE2::FullMatch(plan->date, kDate)) return Failf("The plan's date could not be read.");
  const std::string folder = TRY(MakeInside(dir, "docs/plans"));
  const std::string stem = plan->date + "-" + PlanSlug(plan->title);
  for (int n = 1; n <= kMaxPlanNames; ++n) {
    const std::string name = n == 1 ? stem + ".md" : fmt::format("{}-{}.md", stem, n);
    UniqueFd fd(
        ::open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return Failf("The plan could not be written: {}", std::strerror(errno));
    }
    std::string_view left = plan->text;
    while (!left.empty()) {
      const ssize_t wrote = ::write(fd.get(), left.data(), left.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return Failf("The plan could not be written: {}", std::strerror(errno));
      left.remove_prefix(static_cast<size_t>(wrote));
    }
    if (int err = fd.Close(); err != 0) return Failf("The plan could not be written: {}", std::strerror(err));
    return "docs/plans/" + name;
  }
  return Failf("There are too many plans of that name already.");
}

}  // namespace varnel::tools
