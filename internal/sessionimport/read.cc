/*
 * Turns session files into trimmed lines and gathers items into a bounded list. An opened
 * descriptor becomes a byte source, which lines() splits for a callback; head() takes only the
 * start of a file, and linesOf() splits bytes already in memory by the same rules. Builder is fed
 * in conversation order and keeps two things between calls: the last time seen, lent to items
 * without one, and whether an agent's turn is open, which decides when a turn_done is added.
 * finish() comes last, since it closes that turn, applies the final limit and moves the items out.
 */
#include "internal/sessionimport/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/devicemove/conversation.h"

namespace varnel::sessionimport {
namespace detail {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kCut = "… (cut)";
constexpr std::string_view kMore = "…";

Result<UniqueFd> openFile(const std::string& path) {
  // Non-blocking, so a FIFO planted under a session's name cannot hold the
  // reader; regular files read as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return UniqueFd(fd);
}

// The returned function borrows `fd`, so the descriptor must stay open for as long as it is
// called; `path` is copied and serves only the error text.
ReadFn fdReader(int fd, const std::string& path) {
  return [fd, path](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Failf("read {}: {}", path, std::strerror(errno));
    }
  };
}

}  // namespace

Status lines(const ReadFn& read, const std::function<void(std::string_view)>& fn) {
  // Holds the start of a line whose end has not been read yet: chunks `{"a":` and `1}\n` are
  // joined here before `fn` runs. A line lying whole in one chunk is passed without this copy.
  // Either way the view is valid only during the call.
  std::string pending;
  std::string buf(kChunk, '\0');
  for (;;) {
    const size_t n = TRY(read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (pending.empty()) {
        if (auto line = TrimSpace(chunk.substr(0, nl)); !line.empty()) fn(line);
      } else {
        pending.append(chunk.substr(0, nl));
        if (auto line = TrimSpace(pending); !line.empty()) fn(line);
        pending.clear();
      }
    }
    pending.append(chunk);
  }
  if (auto line = TrimSpace(pending); !line.empty()) fn(line);
  return OkStatus();
}

void linesOf(std::string_view bytes, const std::function<void(std::string_view)>& fn) {
  (void)lines(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Once the bytes are used up this gives 0, which lines() takes as the end.
        n = std::min(n, bytes.size());
        std::memcpy(buf, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
      },
      fn);  // reading held bytes cannot fail
}

Result<Head> head(const std::string& path) {
  UniqueFd fd = TRY(openFile(path));
  struct stat st;
  // Asked of the open descriptor, so the type and time belong to the very file the bytes come
  // from.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Failf("not a file");
  Head h;
  h.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  h.bytes.resize(kHeadBytes);
  size_t got = 0;
  const ReadFn read = fdReader(fd.get(), path);
  // One read may return less than asked for, so only 0 counts as the end.
  while (got < h.bytes.size()) {
    const size_t n = TRY(read(h.bytes.data() + got, h.bytes.size() - got));
    if (n == 0) break;
    got += n;
  }
  h.bytes.resize(got);
  return h;
}

Result<Session> readFile(const std::string& path, const std::function<Result<Session>(const ReadFn&)>& fn) {
  UniqueFd fd = TRY(openFile(path));
  return fn(fdReader(fd.get(), path));
}

std::vector<std::string> twoLevels(const std::string& root,
                                   const std::function<bool(std::string_view)>& match) {
  std::vector<std::string> out;
  for (const std::string& folder : SortedNames(root)) {
    const std::string dir = root + "/" + folder;
    struct stat st;
    // stat follows links, so a linked folder is searched here, unlike in walkFiles.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const std::string& name : SortedNames(dir)) {
      if (match(name)) out.push_back(dir + "/" + name);
    }
  }
  return out;
}

void walkFiles(const std::string& root,
               const std::function<void(const std::string& path, std::string_view name)>& fn) {
  for (const std::string& name : SortedNames(root)) {
    const std::string path = root + "/" + name;
    struct stat st;
    // lstat reports a link as a link, which matches neither branch below; a link back to a parent
    // therefore cannot make the recursion endless.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkFiles(path, fn);
    } else if (S_ISREG(st.st_mode)) {
      fn(path, name);
    }
  }
}

std::chrono::system_clock::time_point parseStamp(std::string_view text) {
  if (text.empty()) return {};
  auto t = json_detail::ParseTime(text);
  return t ? *t : std::chrono::system_clock::time_point{};
}

bool blank(std::string_view text) { return TrimUnicodeSpace(text).empty(); }

void Builder::append(Item item) {
  items_.push_back(std::move(item));
  // Growing to 6000 before cutting to 3000 means at most one erase in 3001 appends, rather than
  // one on each.
  if (items_.size() > kGrowItems) {
    items_.erase(items_.begin(), items_.end() - static_cast<std::ptrdiff_t>(kKeepItems));
    left_out_ = true;
  }
}

void Builder::closeTurn() {
  if (!open_turn_) return;
  append(Item{.kind = "turn_done", .at = last_, .ok = true});
  open_turn_ = false;
}

void Builder::agent(Item item) {
  open_turn_ = true;
  if (item.at != std::chrono::system_clock::time_point{}) {
    last_ = item.at;
  } else {
    item.at = last_;
  }
  append(std::move(item));
}

void Builder::person(std::chrono::system_clock::time_point at, std::string_view text) {
  // Must run before last_ changes, so that turn_done bears the time of the agent's last item and
  // not of this message.
  closeTurn();
  Item item{.kind = "message", .at = at, .text = cutText(text)};
  if (item.at != std::chrono::system_clock::time_point{}) {
    last_ = item.at;
  } else {
    item.at = last_;
  }
  append(std::move(item));
}

std::pair<std::vector<Item>, bool> Builder::finish() {
  closeTurn();
  if (items_.size() > kKeepItems) {
    items_.erase(items_.begin(), items_.end() - static_cast<std::ptrdiff_t>(kKeepItems));
    left_out_ = true;
  }
  return {std::move(items_), left_out_};
}

}  // namespace detail

std::string shortText(std::string_view text, size_t n) {
  text = TrimUnicodeSpace(text);
  size_t at = 0, count = 0;
  while (at < text.size() && count < n) {
    at += DecodeRune(text.substr(at)).width;
    ++count;
  }
  // Judged after trimming, so spaces at the end alone never earn the mark.
  if (at >= text.size()) return std::string(text);
  return std::string(TrimUnicodeSpace(text.substr(0, at))) + std::string(detail::kMore);
}

std::string cutText(std::string_view text) {
  if (text.size() <= kCutBytes) return std::string(text);
  size_t cut = kCutBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + std::string(detail::kCut);
}

RawJson cutInput(std::string_view raw) {
  if (raw.empty()) return {};
  // The size is tested first, so an oversized text is never parsed.
  if (raw.size() <= kCutBytes && ParseJson(raw)) return RawJson{std::string(raw)};
  boost::json::object cut;
  cut["cut"] = ToValidUtf8(cutText(raw));
  return RawJson{WriteJson(cut)};
}

std::string codexID(std::string_view name) {
  constexpr std::string_view kStart = "rollout-", kEnd = ".jsonl";
  if (!name.starts_with(kStart) || !name.ends_with(kEnd) || name.size() < kStart.size() + kEnd.size())
    return "";
  const std::string_view mid = name.substr(kStart.size(), name.size() - kStart.size() - kEnd.size());
  // Only the length of the time stamp and the dash after it are checked, not its characters.
  if (mid.size() < 20 || mid[19] != '-') return "";
  const std::string_view id = mid.substr(20);
  if (!devicemove::usableSessionID(id)) return "";
  return std::string(id);
}

}  // namespace varnel::sessionimport
