// Finding, copying and reading Claude Code's transcripts. A copy never
// leaves a half-written transcript under its final name: the bytes go to
// a temporary file in the same folder that is renamed only when complete.
#include "internal/agent/claude/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/fields.h"
#include "internal/agent/claude/lines.h"
#include "internal/base/fd.h"
#include "internal/base/fd_copy.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"

namespace varnel::agent::claude {
namespace {

namespace fs = std::filesystem;

// Locates a session's JSONL file under a config folder, copies it together with its side folder,
// and scans it for the place to resume before a given line. Moving, relocating, copying and
// cutting start with checkID, because the id becomes part of file names. All but CopyTranscript,
// which is handed its source, then search the project folders with findTranscript, where newest
// settles duplicates. Copies go through copyFile one file at a time, and the source is left in
// place. No state is shared between calls; the file system holds it all.
constexpr size_t kMaxProjectName = 200;
// 64 MiB, or 67,108,864 bytes. cutBefore hands it to eachLine, and a longer line ends the scan
// with an error instead of passing for "not found".
constexpr size_t kMaxTranscriptLine = 64 << 20;

// Accepts 36 characters: hex digits of either case grouped 8-4-4-4-12 by hyphens. An id that
// passes holds no slash or dot, so the callers can join it into a path as a single name.
Status checkID(const std::string& id) {
  static const re2::RE2 kID("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  if (!re2::RE2::FullMatch(id, kID)) return Failf("claude: {} is not a session id", Quote(id));
  return OkStatus();
}

// The error number is a parameter because not every caller takes it from errno: Close and CopyRest
// hand theirs back as a value.
Error sysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// The UTF-16 units of the text, as a JavaScript string holds it.
std::vector<char16_t> utf16(std::string_view s) {
  std::vector<char16_t> out;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    s.remove_prefix(r.width);
    // Values past the 16-bit range become a surrogate pair. For U+1F600, v is 0xF600: the high
    // unit is 0xD800 + 0x3D = 0xD83D and the low one 0xDC00 + 0x200 = 0xDE00.
    if (r.value >= 0x10000) {
      const char32_t v = r.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.value));
    }
  }
  return out;
}

// Digits come out lowest first and are reversed at the end: 1554 gives 6, 7, 1 and so "176". Zero
// needs its own return, since the loop would leave the text empty.
std::string base36(std::uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  for (; n > 0; n /= 36) out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
  std::reverse(out.begin(), out.end());
  return out;
}

// lstat does not follow links, so a link to a folder counts as no folder.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The transcript of the session in the config folder; "" when there is none.
std::string findTranscript(const std::string& config, const std::string& id) {
  std::error_code ec;
  std::vector<std::string> folders;
  // A missing or unreadable projects folder sets ec, which ends the loop and leads to the same ""
  // as a session that is not there.
  for (fs::directory_iterator it(config + "/projects", ec), end; !ec && it != end; it.increment(ec)) {
    folders.push_back(it->path().filename().string());
  }
  // Directory order is unspecified. Sorting makes the choice repeatable, because newest keeps the
  // earlier entry when two times are equal.
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> found;
  for (const auto& f : folders) {
    std::string path = config + "/projects/" + f + "/" + id + ".jsonl";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) found.push_back(std::move(path));
  }
  return found.empty() ? std::string() : newest(found);
}

std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The temporary file must share the target's folder: rename works within one file system and swaps
// the name in one step, replacing any file already there.
Status copyFile(const std::string& source, const std::string& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Fail(sysError("open", source, errno));
  const std::string temp = parentOf(target) + "/.varnel-move-" + RandomHex(8);
  // O_EXCL makes the open fail on a name already in use, so the bytes can't land in a file that
  // something else created.
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return Fail(sysError("open", temp, errno));
  // Set up only once the open has succeeded, so a failed open removes nothing. From here every
  // failing return deletes the temporary file.
  ScopeGuard drop([&] { ::unlink(temp.c_str()); });
  if (std::optional<CopyFailure> f = CopyRest(in.get(), out.get()))
    return Fail(f->reading ? sysError("read", source, f->err) : sysError("write", temp, f->err));
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // bytes that never reached the disk.
  if (::fsync(out.get()) != 0) return Fail(sysError("sync", temp, errno));
  // Closed by hand because a write error may surface only at close, and it has to stop the rename.
  if (int err = out.Close(); err != 0) return Fail(sysError("close", temp, err));
  // The mode given to open is narrowed by the umask; chmod sets exactly 0600.
  if (::chmod(temp.c_str(), 0600) != 0) return Fail(sysError("chmod", temp, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return Fail(sysError("rename", temp, errno));
  drop.Dismiss();
  return OkStatus();
}

// Copies the folder's regular files and folders; links and other entries
// are left out.
Status copyTree(const std::string& source, const std::string& dest) {
  TRY(MakeDirs(dest, 0700));
  std::error_code ec;
  fs::recursive_directory_iterator it(source, ec), end;
  // The walk reaches a folder before its contents, so MakeDirs has made the parent by the time
  // copyFile opens its temporary file there.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), source, ec);
    if (ec) break;
    const std::string target = dest + "/" + rel.string();
    // symlink_status describes the link itself, so a link matches neither branch below and is
    // skipped.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      TRY(MakeDirs(target, 0700));
    } else if (fs::is_regular_file(st)) {
      TRY(copyFile(it->path().string(), target));
    }
  }
  if (ec) return Failf("walk {}: {}", source, ec.message());
  return OkStatus();
}

// Replaces the side folder `name` in `dest` with a copy of `side`.
Status replaceSide(const std::string& side, const std::string& dest) {
  std::error_code ec;
  fs::remove_all(dest, ec);
  if (ec) return Failf("remove {}: {}", dest, ec.message());
  return copyTree(side, dest);
}

// Copies the transcript and its side folder into `dest`.
Status placeCopy(const std::string& transcript, const std::string& dest, const std::string& id) {
  TRY(MakeDirs(dest, 0700));
  TRY(copyFile(transcript, dest + "/" + id + ".jsonl"));
  const std::string side = parentOf(transcript) + "/" + id;
  if (isDir(side)) TRY(replaceSide(side, dest + "/" + id));
  return OkStatus();
}

// A prompt of the person: a user line that is not meta and not a list
// holding a tool result.
bool isPrompt(const Fields& line) {
  if (line.str("type") != "user" || line.boolean("isMeta")) return false;
  // Content that is missing or plain text makes the line a prompt; only a list is looked into.
  const boost::json::value* content = line.sub("message").get("content");
  if (!content || !content->is_array()) return true;
  for (const auto& item : content->get_array()) {
    // Each item gets its own flag, so trouble in one item does not reach the line's flag, which
    // cutBefore tests.
    bool item_bad = false;
    if (Fields(&item, &item_bad).str("type") == "tool_result" && !item_bad) return false;
  }
  return true;
}

}  // namespace

// Each UTF-16 unit gives one byte: an ASCII letter or digit stays, anything else becomes '-'. "/a"
// gives "-a".
std::string ProjectFolder(std::string_view work_dir) {
  const std::vector<char16_t> units = utf16(cleanPath(work_dir));
  std::string name;
  std::int32_t hash = 0;
  for (char16_t u : units) {
    // The range test comes first because the cast keeps only the low byte: U+0141 would otherwise
    // pass for 'A'.
    const bool keep = u < 0x80 && std::isalnum(static_cast<unsigned char>(u));
    name.push_back(keep ? static_cast<char>(u) : '-');
    // Computes hash * 31 + unit, wrapping at 32 bits; the unsigned arithmetic avoids signed
    // overflow, which is undefined. "/a" gives 47 * 31 + 97 = 1554. The original units are hashed,
    // not the replaced ones.
    hash = static_cast<std::int32_t>(static_cast<std::uint32_t>(hash) * 31u + u);
  }
  if (name.size() <= kMaxProjectName) return name;
  // Widened to 64 bits before negating, since the lowest 32-bit value has no positive counterpart
  // in 32 bits.
  const std::int64_t h = hash;
  return name.substr(0, kMaxProjectName) + "-" + base36(static_cast<std::uint64_t>(h < 0 ? -h : h));
}

std::string newest(const std::vector<std::string>& files) {
  std::string best;
  std::optional<struct timespec> best_at;
  for (const auto& f : files) {
    struct stat st {};
    // A file that can't be read is passed over; best_at stays empty if that holds for all of them.
    if (::stat(f.c_str(), &st) != 0) continue;
    const struct timespec at = st.st_mtim;
    if (!best_at || at.tv_sec > best_at->tv_sec ||
        (at.tv_sec == best_at->tv_sec && at.tv_nsec > best_at->tv_nsec)) {
      best = f;
      best_at = at;
    }
  }
  if (!best_at) return files.empty() ? std::string() : files.front();
  return best;
}

Status moveTranscript(const std::string& from_config, const std::string& to_config, const std::string& id) {
  TRY(checkID(id));
  // Besides saving work, this keeps replaceSide from deleting the folder it is about to copy. It
  // comes before the search, so the id is not looked up here.
  if (cleanPath(from_config) == cleanPath(to_config)) return OkStatus();
  const std::string transcript = findTranscript(from_config, id);
  if (transcript.empty()) return Fail(kErrNoConversation);
  const std::string folder = parentOf(transcript);
  // The project folder keeps its name under the other login: "/a/projects/-work" leads to
  // "/b/projects/-work".
  const std::string dest = to_config + "/projects/" + folder.substr(folder.rfind('/') + 1);
  if (auto st = placeCopy(transcript, dest, id); !st) return Fail(Wrap(st.error(), "claude: move"));
  return OkStatus();
}

Status relocateTranscript(const std::string& config, const std::string& work_dir, const std::string& id) {
  TRY(checkID(id));
  const std::string transcript = findTranscript(config, id);
  if (transcript.empty()) return Fail(kErrNoConversation);
  const std::string dest = config + "/projects/" + ProjectFolder(work_dir);
  // Plain comparison is enough, as findTranscript builds its paths from the same config text and
  // "/projects/".
  if (parentOf(transcript) == dest) return OkStatus();
  if (auto st = placeCopy(transcript, dest, id); !st) return Fail(Wrap(st.error(), "claude: relocate"));
  return OkStatus();
}

Status CopyTranscript(const std::string& source, const std::string& dest, const std::string& id) {
  TRY(checkID(id));
  // Gathers the steps so that a failure in any of them gets the same prefix below.
  auto copy = [&]() -> Status {
    TRY(MakeDirs(dest, 0700));
    const std::string target = dest + "/" + id + ".jsonl";
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      // The suffix is the old file's modification time in whole seconds, not the time of this
      // copy.
      const std::string kept = target + ".replaced-" + std::to_string(st.st_mtim.tv_sec);
      if (::rename(target.c_str(), kept.c_str()) != 0) return Fail(sysError("rename", target, errno));
    }
    TRY(copyFile(source, target));
    const std::string side = parentOf(source) + "/" + id;
    // The source may lie in `dest` under another file name. Its side folder is then already in
    // place, and replacing it would delete the only copy.
    if (isDir(side) && cleanPath(parentOf(source)) != cleanPath(dest))
      TRY(replaceSide(side, dest + "/" + id));
    return OkStatus();
  };
  if (auto st = copy(); !st) return Fail(Wrap(st.error(), "claude: copy transcript"));
  return OkStatus();
}

// Reads from the top, counting prompts until a user line with the uuid turns up. With no prompt
// before it, resume_at is empty; otherwise it is that line's parentUuid. A tool result line can
// match too, although it is not counted as a prompt.
Result<CutPoint> cutBefore(const std::string& config, const std::string& id, const std::string& uuid) {
  TRY(checkID(id));
  const std::string transcript = findTranscript(config, id);
  if (transcript.empty()) return Fail(kErrNoConversation);
  UniqueFd fd(::open(transcript.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(Wrap(sysError("open", transcript, errno), "claude: cut"));
  int prompts = 0;
  std::optional<CutPoint> cut;
  Status read = eachLine(fd.get(), -1, kMaxTranscriptLine, [&](std::string_view text) {
    auto v = ParseJson(text);
    if (!v) return true;
    bool bad = false;
    Fields line(&*v, &bad);
    // `bad` is tested last because the field reads before it may set it. The match comes before
    // the count below, so the line sought does not count itself.
    if (line.str("uuid") == uuid && line.str("type") == "user" && !bad) {
      cut = CutPoint{.resume_at = prompts > 0 ? line.str("parentUuid") : std::string(), .found = true};
      return false;
    }
    if (isPrompt(line) && !bad) ++prompts;
    return true;
  });
  // A cut that was found wins over the read status; that status matters only when the scan ended
  // without a match.
  if (cut) return *cut;
  if (!read) return Fail(Wrap(read.error(), "claude: cut"));
  return CutPoint{};
}

Status Runner::Move(const std::string& from, const std::string& to, const std::string& id) {
  return moveTranscript(from, to, id);
}

Status Runner::Relocate(const std::string& config, const std::string& work_dir, const std::string& id) {
  return relocateTranscript(config, work_dir, id);
}

Result<CutPoint> Runner::CutBefore(const std::string& config, const std::string& id,
                                   const std::string& uuid) {
  return cutBefore(config, id, uuid);
}

}  // namespace varnel::agent::claude
