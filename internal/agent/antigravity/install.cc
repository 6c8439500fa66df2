// Finding Antigravity on the device, and downloading, checking and
// activating the pinned release of its ACP server.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"

namespace varnel::agent::antigravity {
namespace fs = std::filesystem;
namespace {

// Upper bound, in bytes, that readSmall passes when it reads active.json or
// .install-complete.json; both hold only a few short fields.
constexpr size_t kMaxRecord = 8192;
// Ceiling for a whole fetch, and also the client time-out when the caller supplies no client
// options; fetch takes the smaller of the two.
constexpr Duration kFetchLimit = minutes(45);
// Together with kHarness, the name a file must carry both in its install record and on disk for
// completed() to accept the folder.
constexpr std::string_view kServer = "agy_acp_server.par";
constexpr std::string_view kHarness = "localharness_external";
// One error for all the ways a record can be bad: unreadable, not decodable, or naming an id that
// is not a digest.
const Error kInvalid = Error("antigravity: the release record is not valid");

struct fileRecord {
  std::string name;
  std::int64_t bytes = 0;
};
VARNEL_RECORD(fileRecord, FIELD(name), FIELD(bytes));

// Written by Download as .install-complete.json inside a release folder and read back by
// completed(). releaseId is the SHA-256 of the release's zip, which is also the name of the folder
// that holds it.
struct record {
  std::string releaseId;
  std::string version;
  fileRecord executable;
  fileRecord harness;
};
VARNEL_RECORD(record, FIELD(releaseId), FIELD(version), FIELD(executable), FIELD(harness));

// Content of active.json, which selects the folder under versions/ that managed() uses. Switching
// releases replaces this small file and leaves the release folders alone.
struct activeRecord {
  std::string releaseId;
};
VARNEL_RECORD(activeRecord, FIELD(releaseId));

// Held for the whole of Runner::Download, across all Runner objects in the process, so two
// installs never work on the same folders at once. It is taken before releasesMu, which Download
// reaches through release(); keep that order.
std::mutex& downloadLock() {
  static std::mutex mu;
  return mu;
}

// Guards the table in releases(). It is held only for a lookup or an assignment, never during a
// download.
Mutex& releasesMu() {
  static Mutex mu;
  return mu;
}

// Table keyed by the strings Platform() builds, filled once on first use. The caller must hold
// releasesMu. The rows set here carry no digest and no sizes, so release() refuses them until
// SetRelease stores a complete row for that platform.
std::map<std::string, Release>& releases() {
  static std::map<std::string, Release> table = [] {
    std::map<std::string, Release> t;
    const std::string v = "1.4.5";
    auto row = [&](const std::string& key, const std::string& path, bool windows) {
      Release r{.Version = v, .URL = std::string(kDownloadHost) + path};
      r.Executable.Name = windows ? "agy_acp_server.exe" : std::string(kServer);
      r.Harness.Name = windows ? "localharness_external.exe" : std::string(kHarness);
      t[key] = r;
    };
    row("darwin-arm64", "/agy-extensions/releases/macos/agy-acp-server-1.4.5-darwin-arm64.zip", false);
    row("darwin-x64", "/agy-extensions/releases/macos/agy-acp-server-1.4.5-darwin-x86_64.zip", false);
    row("linux-x64", "/agy-extensions/releases/linux/agy-acp-server-1.4.5-linux-x86_64.zip", false);
    row("linux-arm64", "/agy-extensions/releases/linux/agy-acp-server-1.4.5-linux-arm64.zip", false);
    row("win32-x64", "/agy-extensions/releases/windows/agy-acp-server-1.4.5-windows-x86_64.zip", true);
    row("win32-arm64", "/agy-extensions/releases/windows/agy-acp-server-1.4.5-windows-arm64.zip", true);
    return t;
  }();
  return table;
}

// Exactly 64 lower-case hexadecimal digits. A string that passes can also serve as a folder name,
// since it can hold neither a slash nor "..".
bool goodDigest(const std::string& d) {
  static const re2::RE2 r("^[a-f0-9]{64}$");
  return re2::RE2::FullMatch(d, r);
}

// Reads a bounded JSON file into T. The cause of a failure is dropped and replaced by kInvalid, so
// callers cannot tell a missing file from a malformed one.
template <typename T>
Result<T> readSmall(const std::string& path) {
  auto text = acpregistry::ReadSmall(path, kMaxRecord);
  if (!text) return Fail(kInvalid);
  auto v = DecodeJson<T>(*text);
  if (!v) return Fail(kInvalid);
  return std::move(*v);
}

// True for a regular file with at least one execute bit set. A size of 0 means any size will do,
// as for files that have no record. stat follows symbolic links, so a link to a suitable file
// counts.
bool runnable(const std::string& path, std::int64_t size) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (size == 0 || st.st_size == size) &&
         (st.st_mode & 0111) != 0;
}

// Decides by file name alone, ignoring case and a trailing .exe or .cmd: "/opt/AGY.EXE" becomes
// "agy" and matches, while "agy-old" does not. Find uses this to tell the CLI, which needs no
// harness path, from a server that does.
bool isCLI(const std::string& path) {
  std::string last = fs::path(path).filename().string();
  std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
  if (last.ends_with(".exe")) last.resize(last.size() - 4);
  if (last.ends_with(".cmd")) last.resize(last.size() - 4);
  return last == "agy" || last == "antigravity";
}

// Accepts a release folder only when its record names the same id and both files are present,
// executable and of the recorded size. The file contents are not hashed again here. Source stays
// unset, for the caller to fill in.
Result<Install> completed(const std::string& versions, const std::string& id) {
  // Checked before the id becomes part of a path, because in managed() it comes from a file on
  // disk.
  if (!goodDigest(id)) return Fail(kInvalid);
  const std::string dir = versions + "/" + id;
  record rec = TRY(readSmall<record>(dir + "/.install-complete.json"));
  const std::string server = dir + "/" + std::string(kServer), harness = dir + "/" + std::string(kHarness);
  if (rec.releaseId != id || rec.executable.name != kServer || rec.harness.name != kHarness ||
      rec.version.empty() || !runnable(server, rec.executable.bytes) || !runnable(harness, rec.harness.bytes))
    return Failf("antigravity: the release is not installed whole");
  return Install{.Path = server, .Harness = harness, .Version = rec.version};
}

// Follows active.json to the release it names and checks that folder; d is the folder of one
// platform, such as ".../linux-x64".
Result<Install> managed(const std::string& d) {
  activeRecord a = TRY(readSmall<activeRecord>(d + "/active.json"));
  return completed(d + "/versions", a.releaseId);
}

std::string notInstalledSentence() {
  return "Antigravity is not installed on this device. Install the Antigravity CLI (`agy`) from " +
         std::string(kVendorSite) +
         ", or let Varnel download it: start a session with Antigravity on a device Varnel can download it for.";
}

// Points active.json at a release by writing a temporary file beside it and renaming that over the
// old one. A reader sees either the old record or the new one, never half of one. The id goes into
// the JSON unescaped, so it must already have passed goodDigest; Download calls this only after
// completed() has checked it.
Status activate(const std::string& d, const std::string& id, const std::string& version) {
  std::string tmp = d + "/active.json." + RandomHex(6);
  ScopeGuard drop([&] { ::unlink(tmp.c_str()); });
  auto fail = [&](const std::string& why) { return Failf("antigravity: activating {}: {}", version, why); };
  if (auto st = acpregistry::WriteNew(tmp, "{\"releaseId\":\"" + id + "\"}"); !st)
    return fail(st.error().message());
  if (::rename(tmp.c_str(), (d + "/active.json").c_str()) != 0) return fail(std::strerror(errno));
  // After the rename the temporary name is gone, so there is nothing left to remove.
  drop.Dismiss();
  return OkStatus();
}

// The line of a download's progress after `total` of the release's bytes,
// when one is due: a new tens digit of the percentage (the tens of no line
// count as 0, so the first comes at 10 % at the earliest), and more than a
// second since the last line or since the fetch began.
class Progress {
 public:
  Progress(const Clock& clock, std::int64_t size) : clock_(clock), size_(size), last_(clock.Now()) {}

  std::optional<std::string> After(std::int64_t total) {
    // The divisor is at least 1, so a size of 0 cannot divide by zero.
    const std::int64_t percent = total * 100 / std::max<std::int64_t>(size_, 1);
    if (percent / 10 == tens_) return std::nullopt;
    const MonoTime now = clock_.Now();
    // tens_ is left as it was here, so a line held back by the one-second rule is only delayed. If
    // 20 % arrives too soon, a later call at 23 % still produces a line.
    if (now - last_ <= seconds(1)) return std::nullopt;
    // For a size of 52428800 and a total of 6291456, percent is 12, the line reads "12% of 50 MB",
    // and the next one waits for 20 %.
    tens_ = percent / 10;
    last_ = now;
    return fmt::format("Downloading Antigravity… {}% of {} MB", percent, size_ / 1048576);
  }

 private:
  const Clock& clock_;
  std::int64_t size_;
  MonoTime last_;
  std::int64_t tens_ = 0;
};

// Downloads the zip to the given path and succeeds only if both its length and its SHA-256 match
// the release. On failure a partial file may remain; Download removes it with its staging folder.
Status fetch(const Runner& r, const Context& ctx, const Release& rel, const std::string& zip,
             const std::function<void(const std::string&)>& progress) {
  const Clock& clock = r.clock ? *r.clock : RealClock();
  // A plain client follows redirects; a client of the caller's keeps its
  // own rule, and its time-out bounds the whole fetch too.
  const net::HttpClientOptions o =
      r.Client.value_or(net::HttpClientOptions{.timeout = kFetchLimit, .follow_redirects = true});
  net::HttpClient client(o);
  // The deadline covers redirects and the body together, and a caller's shorter time-out wins over
  // kFetchLimit.
  ScopedContext limited(WithTimeout(ctx, std::min(o.timeout, kFetchLimit), clock));
  auto answer = acpregistry::OpenFollowing(limited, client, rel.URL,
                                           [&o](const std::string&, int made) -> Result<bool> {
                                             if (!o.follow_redirects) return false;
                                             // With max_redirects at 5, a count of 6 is the first
                                             // one refused.
                                             if (made > o.max_redirects)
                                               return Failf("stopped after {} redirects", o.max_redirects);
                                             return true;
                                           });
  if (!answer) return Fail(Wrap(answer.error(), "Antigravity could not be downloaded"));
  // Refers into answer, which must stay alive until the copy is done.
  net::HttpStream& body = **answer;
  if (body.status() != 200)
    return Failf("Antigravity could not be downloaded: the server answered {}",
                 acpregistry::StatusLine(body.status()));
  // An early way out before any of the body is stored. A missing, unreadable or non-positive
  // length is let through, because the byte count after the copy decides anyway.
  if (auto len = net::FindHeader(body.headers(), "Content-Length")) {
    try {
      long long n = std::stoll(*len);
      if (n >= 1 && n != rel.Size)
        return Failf(
            "The Antigravity download is not the size of the release Varnel expects: nothing was installed.");
    } catch (...) {
      // An unreadable length is no length: the copy below still counts.
    }
  }
  Progress shown(clock, rel.Size);
  acpregistry::Copied got = TRY(acpregistry::CopyBody(
      body, zip,
      acpregistry::BodyCopy{
          .limit = rel.Size,
          .larger = Error(
              "The Antigravity download is larger than the release Varnel expects: nothing was installed."),
          .what = "Antigravity could not be downloaded",
          .kept =
              [&](std::int64_t total) {
                if (auto line = shown.After(total)) progress(*line);
              },
      }));
  // The limit on the copy stops a body that is too long; this catches one that is too short or has
  // other content. Nothing opens the zip before this passes.
  if (got.bytes != rel.Size || got.sha256 != rel.SHA256)
    return Failf("The Antigravity download failed its size or SHA-256 check: nothing was installed.");
  return OkStatus();
}

struct archiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Opens the zip with libarchive's seekable reader, which works from the central directory and so
// needs a complete file on disk. The returned pointer frees the archive on every path.
Result<std::unique_ptr<struct archive, archiveCloser>> openZip(const std::string& zip) {
  std::unique_ptr<struct archive, archiveCloser> a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), zip.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* e = archive_error_string(a.get());
    return Failf("antigravity: the download cannot be read: {}", e ? e : "unknown error");
  }
  return a;
}

// Goes through the zip twice: first to check every entry header, then to extract. Each pass opens
// the archive anew because the reader only moves forward. Files already written when the second
// pass fails are left for the caller to remove.
Status unpack(const std::string& zip, const std::string& runtime, const Release& rel) {
  const Error other(
      "The Antigravity download holds something other than its server and harness: nothing was installed.");
  // The whole archive is checked before anything is extracted.
  {
    auto a = TRY(openZip(zip));
    std::vector<std::string> seen;
    for (;;) {
      struct archive_entry* e = nullptr;
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        const char* m = archive_error_string(a.get());
        return Failf("antigravity: the download cannot be read: {}", m ? m : "unknown error");
      }
      const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
      const File* f = name == rel.Executable.Name ? &rel.Executable
                      : name == rel.Harness.Name  ? &rel.Harness
                                                  : nullptr;
      // An entry must bear one of the two expected names, appear once, have no path separator, be
      // a regular file and declare the exact expected size. One stray entry, even a directory,
      // rejects the whole archive.
      if (!f || std::find(seen.begin(), seen.end(), name) != seen.end() ||
          name.find_first_of("/\\") != std::string::npos || archive_entry_filetype(e) != AE_IFREG ||
          archive_entry_size(e) != f->Size)
        return Fail(other);
      seen.push_back(name);
    }
    // Every name in seen is distinct and expected, so a count of two means both files are there.
    if (seen.size() != 2) return Fail(other);
  }
  std::error_code ec;
  fs::create_directories(runtime, ec);
  if (ec) return Failf("mkdir {}: {}", runtime, ec.message());
  auto a = TRY(openZip(zip));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return OkStatus();
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(other);
    const std::string name = archive_entry_pathname(e);
    // The first pass let through only the two names, so whatever is not the executable is the
    // harness.
    const std::int64_t want = name == rel.Executable.Name ? rel.Executable.Size : rel.Harness.Size;
    const std::string path = runtime + "/" + name;
    // O_EXCL and O_NOFOLLOW make this fail rather than write over an existing file or through a
    // link. The mode given here is still cut by the umask, under which 077 would leave 0700; the
    // fchmod below restores 0755.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd) return Failf("open {}: {}", path, std::strerror(errno));
    ::fchmod(fd.get(), 0755);
    std::int64_t got = 0;
    char buf[64 * 1024];
    // Runs on when got equals want, so that one more read can show whether the entry really ends.
    // For a want of 100000, reads of 65536 and 34464 are followed by one returning 0. Data beyond
    // the declared size pushes got past want, which ends the loop and fails the check below.
    while (got <= want) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return Failf("antigravity: the download cannot be read: {}", archive_error_string(a.get()));
      if (n == 0) break;
      got += n;
      if (::write(fd.get(), buf, static_cast<size_t>(n)) != n)
        return Failf("write {}: {}", path, std::strerror(errno));
    }
    // Closed by hand because a file system may report a failed write only at close, which the
    // destructor could not pass on.
    if (int err = fd.Close(); err != 0) return Failf("close {}: {}", path, std::strerror(err));
    if (got != want) return Failf("The Antigravity download is damaged: nothing was installed.");
  }
}

}  // namespace

// Returned by Find once every place has been tried without success, so callers can tell this case
// from a named program that cannot be used.
const Error kErrNotInstalled = Error::Sentinel("Antigravity is not installed on this device");

// Fixed at compile time. The result is both the key into the release table and the folder name
// under the tools folder, so changing its spelling would hide existing installs.
std::string Platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "win32";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  return os + "-arm64";
#else
  return os + "-x64";
#endif
}

// Empty when there is no user configuration folder; Find then skips the managed install.
std::string DefaultTools() {
  std::string c = UserConfigDir();
  return c.empty() ? std::string() : c + "/Varnel/tools/antigravity-acp";
}

std::string DefaultProfile() {
  std::string c = UserConfigDir();
  return c.empty() ? std::string() : c + "/Varnel/antigravity";
}

const std::map<std::string, Release>& BuiltinReleases() {
  MutexLock lock(releasesMu());
  return releases();
}

// Adds or replaces a platform's whole row. With a malformed digest it returns false and leaves the
// table untouched.
bool SetRelease(const std::string& platform, const Release& release) {
  if (!goodDigest(release.SHA256)) return false;
  MutexLock lock(releasesMu());
  releases()[platform] = release;
  return true;
}

// Builds a Release from separately supplied values, reporting the first one that is unusable. It
// does not register the result; that takes SetRelease or a Runner's own Release field.
Result<Release> Pinned(std::string version, std::string url, std::string sha256, std::int64_t size,
                       std::int64_t executable_bytes, std::int64_t harness_bytes) {
  auto invalid = [](std::string_view why) { return Failf("antigravity: the pinned release {}", why); };
  if (version.empty()) return invalid("has no version");
  if (!url.starts_with("https://") || url.size() == std::string_view("https://").size())
    return invalid("needs an https address");
  if (!goodDigest(sha256)) return invalid("needs a digest of 64 lower-case hexadecimal digits");
  if (size <= 0 || executable_bytes <= 0 || harness_bytes <= 0) return invalid("needs its three sizes");
  return Release{.Version = std::move(version),
                 .URL = std::move(url),
                 .SHA256 = std::move(sha256),
                 .Size = size,
                 .Executable = {std::string(kServer), executable_bytes},
                 .Harness = {std::string(kHarness), harness_bytes}};
}

std::string Runner::tools() const { return Tools.empty() ? DefaultTools() : Tools; }

// Root of another tools folder with the same layout. Find reads from it, while Download writes
// only under tools().
std::string Runner::t3() const {
  if (!T3.empty()) return T3;
  std::string home = HomeDir();
  return home.empty() ? home : home + "/.t3/tools/antigravity-acp";
}

std::string Runner::profile() const { return Profile.empty() ? DefaultProfile() : Profile; }

// The Runner's own release wins over the table and is returned as it is, without the digest test.
// The result is a copy, so it stays valid after the lock is released.
std::optional<Release> Runner::release() const {
  if (Release) return Release;
  MutexLock lock(releasesMu());
  auto it = releases().find(Platform());
  // A row whose digest is not pinned in this build is never downloaded.
  if (it == releases().end() || !goodDigest(it->second.SHA256)) return std::nullopt;
  return it->second;
}

// Looks in a fixed order and returns the first hit: the named program, the CLI on the search path,
// the CLI in its usual places, then the installs managed() finds under tools() and t3(). Source
// records which one it was.
Result<Install> Runner::Find(const std::string& program, const EnvList& env) const {
  // A named program is final: if it cannot be used, the result is an error, not a fallback to
  // another install. It must be either the CLI or a server with its harness in the same folder.
  if (!program.empty()) {
    auto found = acpagent::LookPath(std::nullopt, program);
    if (!found) return Failf("antigravity: {} cannot be run: no such program", program);
    if (isCLI(*found)) return Install{.Path = *found, .Source = "binary"};
    const std::string harness = (fs::path(*found).parent_path() / kHarness).string();
    if (runnable(harness, 0)) return Install{.Path = *found, .Harness = harness, .Source = "binary"};
    return Failf("antigravity: {} needs its {} beside it", program, kHarness);
  }
  // NoPath turns off only the path search; the fixed places below are still tried.
  if (!NoPath) {
    if (auto p = acpagent::LookPath(env, "agy")) return Install{.Path = *p, .Source = "cli"};
  }
  std::vector<std::string> places;
  // A list that is set but empty means no fixed places at all, unlike an unset one, which brings
  // in the defaults.
  if (CLIPlaces) {
    places = *CLIPlaces;
  } else {
    places = {"/opt/homebrew/bin/agy", "/usr/local/bin/agy"};
    if (std::string home = HomeDir(); !home.empty()) places.push_back(home + "/.local/bin/agy");
  }
  for (const auto& p : places) {
    if (runnable(p, 0)) return Install{.Path = p, .Source = "cli"};
  }
  if (std::string d = tools(); !d.empty()) {
    // A broken or absent install is passed over without an error, and the search goes on.
    if (auto in = managed(d + "/" + Platform())) {
      in->Source = "varnel";
      return *in;
    }
  }
  if (std::string d = t3(); !d.empty()) {
    if (auto in = managed(d + "/" + Platform())) {
      in->Source = "t3";
      return *in;
    }
  }
  return Fail(kErrNotInstalled);
}

// Reuses the pinned release if it is already whole; otherwise it fetches, unpacks and records it
// in a staging folder, moves it into place and activates it. The pair can hold both an Install and
// a failed Status: the files are then in place but active.json could not be updated, so callers
// must look at both halves.
std::pair<std::optional<Install>, Status> Runner::Download(
    const Context& ctx, const std::function<void(const std::string&)>& progress) const {
  // A second caller waits here through the first one's download and then normally finds the
  // release complete below.
  std::lock_guard lock(downloadLock());
  // Lets the steps below report progress without testing for an empty callback each time.
  const std::function<void(const std::string&)> say = [&](const std::string& l) {
    if (progress) progress(l);
  };
  auto rel = release();
  if (!rel || rel->URL.empty()) return {std::nullopt, Fail(Error(notInstalledSentence()))};
  const std::string d = tools().empty() ? std::string() : tools() + "/" + Platform();
  const std::string versions = d + "/versions";
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec || d.empty())
    return {std::nullopt, Failf("antigravity: its folder: {}", ec ? ec.message() : "no folder")};
  if (auto done = completed(versions, rel->SHA256)) {
    done->Source = "varnel";
    Status st = activate(d, rel->SHA256, rel->Version);
    return {*done, st};
  }
  // Created inside versions so that the later rename stays on one file system. mkdtemp replaces
  // the X characters in this string, which therefore holds the real name afterwards.
  std::string staging = versions + "/.install-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr)
    return {std::nullopt, Failf("antigravity: its folder: {}", std::strerror(errno))};
  // Runs on success too: by then runtime has been moved out, and only the zip and the staging
  // folder remain to be deleted.
  ScopeGuard cleanup([&] {
    std::error_code rm;
    fs::remove_all(staging, rm);
  });
  say(fmt::format("Downloading Antigravity {} ({} MB)…", rel->Version, rel->Size / 1048576));
  if (auto st = fetch(*this, ctx, *rel, staging + "/download.zip", say); !st) return {std::nullopt, st};
  say("Unpacking Antigravity…");
  const std::string runtime = staging + "/runtime";
  if (auto st = unpack(staging + "/download.zip", runtime, *rel); !st) return {std::nullopt, st};
  record rec{.releaseId = rel->SHA256,
             .version = rel->Version,
             .executable = {rel->Executable.Name, rel->Executable.Size},
             .harness = {rel->Harness.Name, rel->Harness.Size}};
  // Written after both files are unpacked and before the folder is moved, so a folder under its
  // final name arrives with its record and files together.
  if (auto st = acpregistry::WriteNew(runtime + "/.install-complete.json", EncodeJson(rec)); !st)
    return {std::nullopt, st};
  const std::string target = versions + "/" + rel->SHA256;
  // A folder still here was refused by completed() above, and rename cannot replace a directory
  // that is not empty. A failed removal is not reported here but shows up as a failed rename.
  fs::remove_all(target, ec);
  if (::rename(runtime.c_str(), target.c_str()) != 0)
    return {std::nullopt, Failf("antigravity: installing: {}", std::strerror(errno))};
  // Checks the folder at its final place by the same rules Find will apply, before active.json is
  // pointed at it.
  auto done = completed(versions, rel->SHA256);
  if (!done) return {std::nullopt, Fail(done.error())};
  say(fmt::format("Antigravity {} is installed.", rel->Version));
  done->Source = "varnel";
  Status st = activate(d, rel->SHA256, rel->Version);
  return {*done, st};
}

}  // namespace varnel::agent::antigravity
