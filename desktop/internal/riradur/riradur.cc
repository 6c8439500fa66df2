#include "desktop/internal/riradur/riradur.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/download/download.h"
#include "internal/net/http.h"

namespace varnel::desktop::riradur {
namespace fs = std::filesystem;
namespace {

constexpr Duration kRequestLimit = minutes(15);
constexpr Duration kCheckLimit = seconds(20);

constexpr char kNotDownloaded[] = "Riradur could not be downloaded";
constexpr char kTooLarge[] = "The Riradur download is larger than expected; it was refused.";
constexpr char kBadDigest[] = "The Riradur download does not match its pinned checksum; it was refused.";
constexpr char kUnreadable[] = "The Riradur archive could not be read";
constexpr char kFileTooLarge[] = "A file in the Riradur archive is larger than expected.";
constexpr char kNoProgram[] = "The Riradur archive does not hold the riradur program.";
constexpr char kDoesNotRun[] = "Riradur was downloaded but does not run on this computer.";
constexpr char kGlibc[] = " It needs glibc (Alpine, which uses musl, cannot run it).";

#if defined(__APPLE__)
constexpr char kGOOS[] = "darwin";
#elif defined(_WIN32)
constexpr char kGOOS[] = "windows";
#else
constexpr char kGOOS[] = "linux";
#endif
#if defined(__aarch64__) || defined(__arm64__)
constexpr char kGOARCH[] = "arm64";
#else
constexpr char kGOARCH[] = "amd64";
#endif

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// One extracted program: created exclusively, at most 600 MiB.
varnel::Status writeProgram(const std::string& path, const download::EntryReader& read) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!fd) return Fail(sysError("open", path, errno));
  std::int64_t copied = 0;
  varnel::Status st = OkStatus();
  char buf[64 << 10];
  while (copied <= kMaxFile) {
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(sizeof buf, kMaxFile + 1 - copied));
    Result<size_t> n = read(buf, want);
    if (!n) {
      st = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    copied += static_cast<std::int64_t>(*n);
    for (std::string_view data(buf, *n); !data.empty();) {
      ssize_t w = ::write(fd.get(), data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = Fail(sysError("write", path, errno));
        break;
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    if (!st) break;
  }
  const int closed = fd.Close();
  TRY(st);
  if (closed != 0) return Fail(sysError("close", path, closed));
  if (copied > kMaxFile) return Fail(Error(kFileTooLarge));
  if (::chmod(path.c_str(), 0755) != 0) return Fail(sysError("chmod", path, errno));
  return OkStatus();
}

}  // namespace

const std::map<std::string, Pin>& PinTable() {
  static const std::map<std::string, Pin> pins{
      {"linux/amd64", {"riradur-x86_64-linux.tar.gz", VARNEL_RIRADUR_SHA256_LINUX_AMD64}},
      {"linux/arm64", {"riradur-aarch64-linux.tar.gz", VARNEL_RIRADUR_SHA256_LINUX_ARM64}},
      {"darwin/amd64", {"riradur-x86_64-macos.tar.gz", VARNEL_RIRADUR_SHA256_DARWIN_AMD64}},
      {"darwin/arm64", {"riradur-aarch64-macos.tar.gz", VARNEL_RIRADUR_SHA256_DARWIN_ARM64}},
      {"windows/amd64", {"riradur-x86_64-windows.zip", VARNEL_RIRADUR_SHA256_WINDOWS_AMD64}},
  };
  return pins;
}

std::string ReleaseURL() { return VARNEL_RIRADUR_RELEASE_URL; }

Status StatusOf(const std::string& folder) {
  const std::string bin = folder + "/riradur";
  struct stat st;
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Result<std::string> v = ReadFile(folder + "/version", 4096);
  return Status{.Installed = true, .Version = v ? std::string(TrimSpace(*v)) : "", .Bin = bin};
}

bool Unsafe(std::string_view name) {
  if (name.starts_with("/") || name.starts_with("\\") || name.find('\\') != std::string_view::npos)
    return true;
  if (name.size() > 1 && name[1] == ':') return true;
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(at, slash - at) == "..") return true;
    at = slash + 1;
  }
  return false;
}

varnel::Status VersionCheck(const std::string& program, const std::string& goos) {
  ProcessOptions o;
  o.argv = {program, "--version"};
  o.pipe_stdout = true;
  o.stderr_to_stdout = true;
  ScopedContext ctx(WithTimeout(Context::Background(), kCheckLimit));
  Result<RunOutput> run = Run(ctx, o, {}, 64 << 10);
  if (run && run->status.Ok()) {
    std::string out(TrimSpace(run->out));
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    if (out.starts_with("riradur")) return OkStatus();
  }
  return Fail(Error(std::string(kDoesNotRun) + (goos == "linux" ? kGlibc : "")));
}

std::string Installer::Platform() const {
  return std::string(GOOS.empty() ? kGOOS : GOOS) + "/" + (GOARCH.empty() ? kGOARCH : GOARCH);
}

bool Installer::Pinned() const {
  const std::map<std::string, Pin>& pins = Pins.empty() ? PinTable() : Pins;
  auto pin = pins.find(Platform());
  if (pin == pins.end() || pin->second.File.empty()) return false;
  const std::string& digest = pin->second.SHA256;
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const std::string base = BaseURL.empty() ? ReleaseURL() : BaseURL;
  return base.find_first_not_of('/') != std::string::npos;
}

Result<Status> Installer::Install(const Context& ctx, const std::string& target_in,
                                  const Progress& progress) const {
  const std::string goos = GOOS.empty() ? kGOOS : GOOS;
  const std::string goarch = GOARCH.empty() ? kGOARCH : GOARCH;
  const std::map<std::string, Pin>& pins = Pins.empty() ? PinTable() : Pins;
  auto pin = pins.find(Platform());
  if (pin == pins.end()) return Failf("Riradur has no build for {}.", Platform());
  const bool windows = goos == "windows";
  const std::string program = windows ? "riradur.exe" : "riradur";
  const std::string worker = windows ? "riradur-worker.exe" : "riradur-worker";

  std::string target = fs::path(target_in).lexically_normal().string();
  while (target.size() > 1 && target.ends_with("/")) target.pop_back();
  std::string parent = fs::path(target).parent_path().string();
  if (parent.empty()) parent = ".";
  TRY(MakeDirs(parent, 0755));

  // The download, beside the target, gone on every way out.
  const std::string file = parent + "/.riradur-download-" + RandomHex(8);
  ScopeGuard no_file([&] { ::unlink(file.c_str()); });
  {
    std::string base = BaseURL.empty() ? ReleaseURL() : BaseURL;
    while (base.ends_with("/")) base.pop_back();
    std::shared_ptr<const net::HttpClient> http =
        HTTP ? HTTP : std::make_shared<net::HttpClient>(net::HttpClientOptions{.timeout = kRequestLimit});
    ScopedContext limited(WithTimeout(ctx, http->options().timeout));
    Result<std::unique_ptr<net::HttpStream>> answer =
        http->Open(limited, net::HttpRequest{.url = base + "/" + pin->second.File});
    if (!answer) return Fail(Wrap(answer.error(), kNotDownloaded));
    net::HttpStream& body = **answer;
    ScopeGuard closed([&] { body.Close(); });
    if (body.status() != 200)
      return Failf("{}: the server answered {}.", kNotDownloaded, download::StatusLine(body.status()));
    std::int64_t declared = -1;
    if (auto len = net::FindHeader(body.headers(), "Content-Length")) {
      try {
        declared = std::stoll(*len);
      } catch (...) {
        declared = -1;  // an unreadable length is no length: the copy still counts
      }
    }
    if (declared > kMaxDownload) return Fail(Error(kTooLarge));
    download::Copied got = TRY(download::CopyBody(body, file,
                                                  download::BodyCopy{.limit = kMaxDownload,
                                                                     .larger = Error(kTooLarge),
                                                                     .what = kNotDownloaded,
                                                                     .kept = [&](std::int64_t total) {
                                                                       if (progress)
                                                                         progress(total, declared);
                                                                     }}));
    // An unfilled pin is empty and never equals a digest.
    if (pin->second.SHA256.empty() || got.sha256 != pin->second.SHA256) return Fail(Error(kBadDigest));
  }

  std::string fresh = parent + "/.riradur-new-XXXXXX";
  if (::mkdtemp(fresh.data()) == nullptr) return Fail(sysError("mkdtemp", fresh, errno));
  ScopeGuard no_fresh([&] {
    std::error_code ec;
    fs::remove_all(fresh, ec);
  });
  if (::chmod(fresh.c_str(), 0755) != 0) return Fail(sysError("chmod", fresh, errno));

  const download::ArchiveFormat format =
      pin->second.File.ends_with(".zip") ? download::ArchiveFormat::kZip : download::ArchiveFormat::kTarGz;
  // What the entries themselves are refused with goes out as it is; the
  // walk's own failures are the archive's.
  std::optional<Error> refused;
  auto refuse = [&](Error err) -> varnel::Status {
    refused = err;
    return Fail(std::move(err));
  };
  varnel::Status unpacked = download::Walk(
      ctx, file, format, [&](const download::Entry& e, const download::EntryReader& read) -> varnel::Status {
        if (Unsafe(e.name))
          return refuse(Errorf("The Riradur archive holds an unsafe path ({}); it was refused.", e.name));
        if (e.kind == download::EntryKind::kSymlink || e.kind == download::EntryKind::kHardlink)
          return refuse(Errorf("The Riradur archive holds a link ({}); it was refused.", e.name));
        if (e.kind != download::EntryKind::kFile) return OkStatus();
        std::string name = e.name;
        if (name.starts_with("./")) name.erase(0, 2);
        if (name != program && name != worker) return OkStatus();
        if (varnel::Status st = writeProgram(fresh + "/" + name, read); !st) return refuse(st.error());
        return OkStatus();
      });
  if (!unpacked) return Fail(refused ? *refused : Wrap(unpacked.error(), kUnreadable));
  const std::string bin = fresh + "/" + program;
  if (!exists(bin)) return Fail(Error(kNoProgram));
  TRY(Check ? Check(bin) : VersionCheck(bin, goos));
  TRY(WriteFileAtomic(fresh + "/version", std::string(kVersion) + "\n", WriteOptions{.mode = 0644}));

  std::string old;
  if (exists(target)) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    old = target + ".old-" + std::to_string(ns);
    if (::rename(target.c_str(), old.c_str()) != 0) return Fail(sysError("rename", target, errno));
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!old.empty()) ::rename(old.c_str(), target.c_str());
    return Fail(sysError("rename", fresh, err));
  }
  no_fresh.Dismiss();
  if (!old.empty()) {
    std::error_code ec;
    fs::remove_all(old, ec);
  }
  if (goos == "darwin") return StatusOf(target);
  return Status{.Installed = true, .Version = kVersion, .Bin = target + "/" + program};
}

}  // namespace varnel::desktop::riradur
