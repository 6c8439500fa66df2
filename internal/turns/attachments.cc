/*
 * Brings a message's attachments into the session's folder and rewrites the message text to point
 * at them. attach drives the work: it has git ignore the folder first, then runs fetchAttachment
 * for each attachment and puts either the path or the reason for failure into the appended list,
 * so one failed fetch does not stop the rest. fetchAttachment returns a file that is already in
 * place, and otherwise downloads the whole body into memory before it makes any folder. Its file
 * operations are relative to the folder descriptor that openChain returns, not to a path looked up
 * again.
 */
#include "internal/turns/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/net/http.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kListHead =
    "\n\nAttached files (each [📎 name] above links to its file; read them with your file tools):";
// 25 * 1,048,576 = 26,214,400 bytes. The HTTP client is allowed one byte more, so a body of
// exactly this size passes and a longer one can be told apart.
constexpr std::int64_t kMaxBytes = 25LL << 20;
constexpr Duration kFetchTime = seconds(120);

// Opens the folder `parts` below `dir` one element at a time, never through
// a link; with `make`, missing folders are made (0700). Fails with ENOENT
// in the error when a folder is missing and `make` is not set.
Result<int> openChain(const std::string& dir, const std::vector<std::string>& parts, bool make) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failf("{}: {}", dir, std::strerror(errno));
  for (const std::string& p : parts) {
    // EEXIST is no failure here: whether the thing already there is a real folder is decided by
    // the openat below.
    if (make && ::mkdirat(fd, p.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      return Failf("{}: {}", p, std::strerror(e));
    }
    // O_NOFOLLOW guards only the last element of a path, which is why each element gets an openat
    // of its own.
    int next = ::openat(fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    if (next < 0) {
      // fetchAttachment looks for the word "refused" in this message to tell a refusal from a
      // folder that is merely missing, so the two must change together.
      if (e == ELOOP || e == ENOTDIR) return Failf("{} is a link or not a folder; refused", p);
      return Fail(Error(std::string(std::strerror(e))));
    }
    fd = next;
  }
  return fd;
}

// Percent-encodes every byte outside the listed set, so an id stays one path segment: "a/b c"
// becomes "a%2Fb%20c".
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Judged by git's exit status alone; a git that cannot be run counts as no checkout.
bool gitCheckout(const Context& ctx, const AttachOptions& o, const std::string& dir) {
  ProcessOptions p;
  p.argv = {o.git, "rev-parse", "--git-dir"};
  p.dir = dir;
  p.pipe_stdout = true;
  Result<RunOutput> r = Run(ctx, p);
  return r && r->status.Ok();
}

// The status line's text as Go prints it ("404 Not Found").
std::string statusLine(int status) {
  static const std::pair<int, std::string_view> kTexts[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) return fmt::format("{} {}", code, text);
  }
  // A status outside the table is given as its bare number, such as "418".
  return std::to_string(status);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text. attach passes a `to` that begins with `from`, so
  // resuming at `at` would find the same mention forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// KB are whole numbers rounded down, MB have one decimal: 1536 gives "1 KB", 1048575 gives "1023
// KB" and 1572864 gives "1.5 MB".
std::string sizeText(std::int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{} KB", n / 1024);
}

void excludeAttachments(const Context& ctx, const AttachOptions& o, const std::string& dir) {
  ProcessOptions p;
  // Git is asked for the path because in a linked worktree .git is a file, and the exclude file
  // lies in the main repository's folder.
  p.argv = {o.git, "rev-parse", "--path-format=absolute", "--git-path", "info/exclude"};
  p.dir = dir;
  p.pipe_stdout = true;
  Result<RunOutput> r = Run(ctx, p);
  if (!r || !r->status.Ok()) return;
  std::string path = r->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return;
  // A file that is missing or cannot be read counts as empty, and the entry is then appended.
  std::string text = ReadFile(path, 16 << 20).value_or("");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    // Already listed, so repeated calls do not add the entry again.
    if (line == "/.varnel/") return;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  UniqueFd closer(fd);
  std::string add;
  // Without this newline the added text would join an unfinished last line and spoil that pattern.
  if (!text.empty() && text.back() != '\n') add += "\n";
  add += "# Files attached to Varnel sessions\n/.varnel/\n";
  // Errors here are never reported: the attachments are fetched all the same.
  [[maybe_unused]] ssize_t n = ::write(fd, add.data(), add.size());
}

Result<std::string> fetchAttachment(const Context& ctx, const AttachOptions& o, const std::string& dir,
                                    const Attachment& a) {
  std::vector<std::string> parts;
  std::string name = safeFileName(a.name);
  // In a checkout, design files go below .varnel, where the exclude entry covers them. Other
  // attachments get a folder per id, which keeps two files of the same name apart.
  if (a.folder == "design") {
    if (gitCheckout(ctx, o, dir)) {
      parts = {".varnel", "design"};
    } else {
      parts = {"design"};
    }
  } else {
    parts = {".varnel", "attachments", safeFileName(a.id)};
  }
  std::string place = dir;
  for (const std::string& p : parts) place += "/" + p;
  place += "/" + name;

  Result<int> existing = openChain(dir, parts, false);
  if (existing) {
    UniqueFd d(*existing);
    struct stat st {};
    // The entry itself is examined, so a link shows up as a link. Anything else under this name is
    // taken as fetched: the name appears only through the rename at the end, after a complete
    // write.
    if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Failf("{} is a link; refused", name);
      return place;
    }
  } else if (existing.error().message().find("refused") != std::string::npos) {
    // Other failures, such as folders not made yet, fall through to the download.
    return Fail(existing.error());
  }

  std::string url = o.hub_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/v1/machine-attachments/" + escapeSegment(a.id);
  net::HttpClient client(
      net::HttpClientOptions{.timeout = kFetchTime, .max_body = static_cast<size_t>(kMaxBytes) + 1});
  net::HttpRequest req;
  req.url = url;
  req.headers.push_back({"Authorization", "Bearer " + o.token});
  net::HttpResponse resp = TRY(client.Do(ctx, req));
  if (resp.status != 200) return Failf("the hub answered {}", statusLine(resp.status));
  if (resp.truncated || static_cast<std::int64_t>(resp.body.size()) > kMaxBytes) {
    return Failf("it is larger than {} MB", 25);
  }

  // Walked again from the top, now making folders. Coming after the download, this leaves no empty
  // folders behind when the hub refuses.
  int dfd = TRY(openChain(dir, parts, true));
  UniqueFd d(dfd);
  std::string part = name + ".part";
  // A ".part" left by an interrupted run would make the O_EXCL open below fail.
  if (::unlinkat(d.get(), part.c_str(), 0) != 0 && errno != ENOENT)
    return Failf("{}: {}", part, std::strerror(errno));
  int fd = ::openat(d.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("{}: {}", part, std::strerror(errno));
  size_t done = 0;
  int err = 0;
  while (done < resp.body.size()) {
    ssize_t n = ::write(fd, resp.body.data() + done, resp.body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO keeps it from passing as success.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error. It counts only when no earlier error is held.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(d.get(), part.c_str(), 0);
    return Fail(Error(std::string(std::strerror(err))));
  }
  // Both names are in the same folder, so the rename is atomic and readers see either no file or
  // the whole one.
  if (::renameat(d.get(), part.c_str(), d.get(), name.c_str()) != 0)
    return Failf("{}: {}", name, std::strerror(errno));
  return place;
}

std::string attach(const Context& ctx, const AttachOptions& o, const std::string& dir,
                   const std::vector<Attachment>& attachments, std::string text) {
  if (attachments.empty()) return text;
  excludeAttachments(ctx, o, dir);
  std::string list(kListHead);
  for (const Attachment& a : attachments) {
    std::string mention = "[📎 " + a.name + "]";
    Result<std::string> path = fetchAttachment(ctx, o, dir, a);
    if (!path) {
      if (o.log != nullptr) {
        o.log->Warn("runner: an attachment could not be fetched", {{"id", a.id}, {"err", path.error()}});
      }
      // The agent reads the reason here, while the mention in the text stays unlinked.
      list += fmt::format("\n- {}: could not be fetched ({})", a.name, path.error().message());
      continue;
    }
    replaceAll(text, mention, mention + "(" + *path + ")");
    list += fmt::format("\n- {} ({}, {}): {}", a.name, a.content_type, sizeText(a.size), *path);
  }
  return text + list;
}

}  // namespace varnel::runner
