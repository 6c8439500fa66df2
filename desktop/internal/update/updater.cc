/*
 * Finds a newer release at the hub, downloads and checks it, and puts it in place of the running
 * app. Run paces the work: Check asks Latest, fetches through DownloadAs and leaves the state at
 * ready, the one state from which Install goes on. Install stages and swaps the bundle and starts
 * a helper, or on Windows starts the installer's helper, then quits. state_, latest_ and download_
 * under mu_ link the two halves, so both begin from a copy taken by held() and call out with the
 * lock released.
 */
#include <unistd.h>

#include <filesystem>

#include <boost/url.hpp>

#include "desktop/internal/release/release.h"
#include "desktop/internal/update/update.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/text.h"
#include "internal/net/http.h"

namespace varnel::desktop::update {
namespace fs = std::filesystem;

const Error kErrNoUpdate = Error::Sentinel("update: no update is ready to install");
const Error kErrUpdateBusy = Error::Sentinel("update: sessions are working on this computer");
const Error kErrUpdateWaiting =
    Error::Sentinel("update: waiting for the sessions on this computer to finish");
const Error kErrDigest = Error::Sentinel("update: the download's sha256 does not match");

namespace {

constexpr char kPlatform[] = "darwin-arm64";
constexpr Duration kInterval = minutes(30);
constexpr Duration kFirstDelay = seconds(10);
constexpr Duration kFreeCheck = seconds(15);
constexpr Duration kCheckLimit = seconds(30);
constexpr Duration kClientLimit = seconds(20);
constexpr Duration kDownloadLimit = minutes(30);

// Gives "500 Internal Server Error" for 500, and the bare number for a code without a known
// phrase.
std::string statusText(int code) {
  std::string reason = net::ReasonPhrase(code);
  return reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
}

bool windows(const std::string& platform) { return platform.starts_with("windows-"); }

// The sizes are compared first because std::equal reads as many bytes of b as a has. The casts
// keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void removeFile(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

}  // namespace

// Works on the text of the path alone and never touches the disk. For
// /Applications/Varnel.app/Contents/Resources/varnel-core, d1 ends in Resources, d2 in Contents
// and d3 is the bundle; a program at another depth gives nullopt.
std::optional<std::string> AppBundle(const std::string& exe) {
  const fs::path p(exe);
  const fs::path d1 = p.parent_path(), d2 = d1.parent_path(), d3 = d2.parent_path();
  const bool in_dir =
      d1.filename() == "MacOS" || (d1.filename() == "Resources" && p.filename() == "varnel-core");
  if (!in_dir || d2.filename() != "Contents" || !d3.filename().string().ends_with(".app"))
    return std::nullopt;
  return d3.string();
}

Result<Found> Latest(const Context& ctx, const net::HttpClient& client, const std::string& hub,
                     const std::string& platform) {
  std::string base = hub;
  while (base.ends_with("/")) base.pop_back();
  boost::urls::url q;
  q.params().append({"platform", platform});
  const std::string url = base + "/api/v1/releases/latest" +
                          std::string(q.encoded_query().empty() ? "" : "?") + std::string(q.encoded_query());
  auto res = client.Do(ctx, {.method = "GET", .url = url});
  if (!res) return Fail(res.error());
  // A 404 is an answer and not an error: Check treats it as being up to date, while other codes
  // but 200 make the check fail.
  if (res->status == 404) return Found{};
  if (res->status != 200) return Failf("the hub answered {}", statusText(res->status));
  auto r = DecodeJson<Release>(res->body);
  if (!r) return Fail(Wrap(r.error(), "the hub's answer could not be read"));
  return Found{.release = std::move(*r), .found = true};
}

Result<std::string> DownloadAs(const Context& ctx, const net::HttpClient& client, const std::string& dir,
                               const std::string& ext, const Release& r) {
  // The digest is trimmed and lowered because the comparison at the end is byte for byte. A text
  // that is not 64 characters long can never match, so it is refused before a request is made or a
  // file is created.
  std::string want(TrimSpace(r.sha256));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (want.size() != 64) return Fail(kErrDigest);
  auto body = client.Open(ctx, {.method = "GET", .url = r.url});
  if (!body) return Fail(body.error());
  if ((*body)->status() != 200) return Failf("the download answered {}", statusText((*body)->status()));
  TRY(MakeDirs(dir, 0700));
  const std::string path = dir + "/varnel-update-" + RandomHex(8) + ext;
  auto copied = agent::acpregistry::CopyBody(
      **body, path, {.limit = kMaxDownload, .larger = kErrDigest, .what = "the download"});
  if (!copied) {
    removeFile(path);
    return Fail(copied.error());
  }
  if (!ConstantTimeEqual(copied->sha256, want)) {
    removeFile(path);
    return Fail(kErrDigest);
  }
  return path;
}

// clock_ is bound from o_ and not from the moved-from argument, which relies on o_ being declared
// before clock_. A caller's clock is held by reference and must outlive the updater.
Updater::Updater(Options o) : o_(std::move(o)), clock_(o_.clock ? *o_.clock : RealClock()) {
  if (!o_.HTTP) {
    o_.HTTP = std::make_shared<net::HttpClient>(
        net::HttpClientOptions{.timeout = kClientLimit, .max_body = kMaxAnswer});
  }
  if (o_.Platform.empty()) o_.Platform = kPlatform;
  if (o_.Interval <= Duration::zero()) o_.Interval = kInterval;
  if (o_.FirstDelay <= Duration::zero()) o_.FirstDelay = kFirstDelay;
  if (o_.FreeCheck <= Duration::zero()) o_.FreeCheck = kFreeCheck;
  if (!o_.Log) o_.Log = Logger::Default();
}

// On Windows the program's folder must equal the configured one, ignoring case, and a
// StartInstaller must be set. Elsewhere the program must lie in an app bundle. macOS runs a
// translocated app from a temporary read-only path, so a swap there would not reach the user's own
// copy.
bool Updater::canInstall() const {
  if (!o_.Install) return false;
  if (windows(o_.Platform)) {
    auto dir = WindowsDir(o_.Exe);
    return dir && !o_.WindowsDir.empty() && equalFold(*dir, o_.WindowsDir) && o_.StartInstaller != nullptr;
  }
  auto bundle = AppBundle(o_.Exe);
  return bundle && bundle->find("/AppTranslocation/") == std::string::npos;
}

bool Updater::busy() const { return o_.Busy && o_.Busy(); }

// Only the guarded fields are read under mu_; canInstall and busy run after it, since Busy is the
// caller's code.
Info Updater::Get() {
  Info info{.current = o_.Version};
  {
    MutexLock lock(mu_);
    info.state = state_;
    info.latest = latest_;
    info.message = message_;
    info.checked_at = checked_at_;
    info.when_free = when_free_;
  }
  info.can_install = canInstall();
  info.busy = busy();
  return info;
}

Updater::Held Updater::held() {
  MutexLock lock(mu_);
  return {.state = state_, .latest = latest_, .download = download_};
}

void Updater::set(const std::string& state, const std::string& message) {
  {
    MutexLock lock(mu_);
    state_ = state;
    message_ = message;
  }
  // Get takes mu_ itself, so the block above must have ended before this call.
  if (o_.OnChange) o_.OnChange(Get());
}

Info Updater::Check(const Context& ctx) {
  MutexLock check(check_mu_);
  const std::string hub = o_.Hub ? o_.Hub() : "";
  if (hub.empty()) {
    set(kIdle);
    return Get();
  }
  // This copy is taken before latest_ is overwritten below; it is what tells whether the kept
  // download still fits the new answer.
  const Held before = held();
  // During an install the state stays as it is, so a timed check cannot move it back to ready
  // under Install.
  if (before.state == kInstalling) return Get();
  set(kChecking);

  Result<Found> found = [&] {
    ScopedContext limited(WithTimeout(ctx, kCheckLimit));
    return Latest(limited, *o_.HTTP, hub, o_.Platform);
  }();
  {
    MutexLock lock(mu_);
    // Set for failed checks too: it tells when the hub was last asked, not when it last answered
    // well.
    checked_at_ = clock_.Wall();
  }
  // latest_ and download_ are kept here, so the next good check that names the same release
  // returns to ready without a new download.
  if (!found) {
    o_.Log->Warn("update: the check failed", {{"err", found.error()}});
    set(kFailed, "Varnel could not check for updates: " + found.error().message());
    return Get();
  }
  if (!found->found || !release::Newer(found->release.version, o_.Version)) {
    {
      MutexLock lock(mu_);
      latest_.reset();
      download_.clear();
    }
    removeFile(before.download);
    set(kUpToDate);
    return Get();
  }
  const Release r = found->release;
  {
    MutexLock lock(mu_);
    latest_ = r;
  }
  // The digests are compared as the hub wrote them, so even a change of letter case causes a new
  // download. After a failed download the path is empty and the file is fetched again.
  if (!before.download.empty() && before.latest && before.latest->version == r.version &&
      before.latest->sha256 == r.sha256) {
    set(kReady);
    return Get();
  }
  removeFile(before.download);
  {
    MutexLock lock(mu_);
    download_.clear();
  }
  if (!canInstall()) {
    o_.Log->Info("update: a new version can be downloaded", {{"version", r.version}});
    set(kAvailable);
    return Get();
  }
  set(kDownloading);
  Result<std::string> file = [&] {
    ScopedContext limited(WithTimeout(ctx, kDownloadLimit));
    return DownloadAs(limited, *o_.HTTP, o_.TempDir, windows(o_.Platform) ? ".exe" : ".zip", r);
  }();
  // Messages show the version without its build part: "0.2636.0+abc" becomes "0.2636.0".
  const std::string plain = release::Core(r.version);
  if (!file && Is(file.error(), kErrDigest)) {
    o_.Log->Warn("update: the download was damaged and is not installed", {{"version", r.version}});
    set(kFailed,
        "The download of Varnel " + plain +
            " was damaged (its sha256 did not match), so it was not installed. Varnel tries again later.");
  } else if (!file) {
    o_.Log->Warn("update: the download failed", {{"version", r.version}, {"err", file.error()}});
    set(kFailed, "Varnel " + plain + " could not be downloaded: " + file.error().message());
  } else {
    o_.Log->Info("update: downloaded and checked", {{"version", r.version}});
    {
      MutexLock lock(mu_);
      download_ = *file;
    }
    set(kReady);
  }
  return Get();
}

// Goes back to ready, not failed, because the download is still held and Install can be tried
// again. Returns the error so that callers can end with it.
Status Updater::fail(const Error& err) {
  o_.Log->Error("update: not installed", {{"err", err}});
  set(kReady, "The update could not be installed: " + err.message());
  return Fail(err);
}

Status Updater::installWindows(const Release& r, const std::string& download) {
  if (!o_.StartInstaller) return fail(Errorf("update: no installer helper"));
  // The download is not removed on this path, since the job names it as the installer to run. Our
  // own process id goes along in PIDs.
  WindowsJob job{.Installer = download,
                 .SHA256 = r.sha256,
                 .InstallDir = o_.WindowsDir,
                 .PIDs = {static_cast<int64_t>(::getpid())}};
  if (auto st = o_.StartInstaller(job); !st) return fail(st.error());
  o_.Log->Info("update: the installer's helper started; quitting", {{"version", r.version}});
  if (o_.Quit) o_.Quit();
  return OkStatus();
}

Status Updater::Install(bool anyway) {
  const Held h = held();
  if (h.state != kReady || h.download.empty() || !h.latest || !canInstall()) return Fail(kErrNoUpdate);
  if (!anyway && busy()) return Fail(kErrUpdateBusy);
  set(kInstalling);
  const Release& r = *h.latest;
  if (windows(o_.Platform)) return installWindows(r, h.download);

  // The optional holds a value here: canInstall has just found a bundle for the same path.
  const std::string bundle = *AppBundle(o_.Exe);
  auto staged = Stage(h.download, bundle);
  if (!staged) return fail(staged.error());
  // Prepare runs before Swap, so a new app that it refuses leaves the installed bundle untouched.
  // The parent is removed because the staged app sits in a folder of its own.
  if (o_.Prepare) {
    if (auto st = o_.Prepare(*staged); !st) {
      std::error_code ec;
      fs::remove_all(fs::path(*staged).parent_path(), ec);
      return fail(st.error());
    }
  }
  auto old = Swap(*staged, bundle);
  if (!old) return fail(old.error());

  Handoff handoff;
  const std::string name = fs::path(o_.Exe).filename().string();
  const fs::path rel = fs::path(o_.Exe).lexically_relative(bundle);
  // When the core runs from inside the bundle, the program to start is the app's main one and the
  // core's path within the bundle goes along as helper, such as "Contents/Resources/varnel-core".
  // Otherwise the running program is named itself and helper stays unset.
  if (name == "varnel-core" && !rel.empty() && !rel.string().starts_with("..")) {
    handoff.helper = rel.string();
    handoff.program = "Varnel";
  } else {
    handoff.program = name;
  }
  handoff.old_pid = ::getpid();
  handoff.app = bundle;
  handoff.old = *old;
  handoff.args = o_.Args;
  handoff.env = Environ();
  handoff.marker = o_.TempDir + "/started-" + release::Core(r.version);
  handoff.version = r.version;
  handoff.log_path = o_.LogPath;
  // Must happen before Relaunch: a marker left by an earlier try at the same version would
  // otherwise already exist when the helper starts.
  removeFile(handoff.marker);

  Status relaunched = o_.Relaunch ? o_.Relaunch(handoff) : Status(Fail(Errorf("update: no helper to start")));
  if (!relaunched) {
    std::error_code ec;
    // The new bundle has to go first, because rename does not replace a folder that holds files.
    // Then the old one returns to its place.
    fs::remove_all(bundle, ec);
    (void)::rename(old->c_str(), bundle.c_str());
    return fail(relaunched.error());
  }
  o_.Log->Info("update: installed; restarting", {{"version", r.version}, {"app", bundle}});
  // Removed only after the helper has started; each failure above returns to ready and needs the
  // file for another try.
  removeFile(h.download);
  if (o_.Quit) o_.Quit();
  return OkStatus();
}

Status Updater::InstallWhenFree() {
  const Held h = held();
  // The same test as in Install, so that no wait is set up when there is nothing to install.
  if (h.state != kReady || h.download.empty() || !h.latest || !canInstall()) return Fail(kErrNoUpdate);
  if (o_.Busy && o_.Busy()) {
    {
      MutexLock lock(mu_);
      when_free_ = true;
      free_once_ = false;
    }
    o_.Log->Info("update: installs when the sessions here finish");
    if (o_.OnChange) o_.OnChange(Get());
    return Fail(kErrUpdateWaiting);
  }
  return Install(false);
}

// One tick of the wait. A single free moment may be just a gap between sessions, so free_once_
// remembers it and only a second free tick in a row installs; a busy tick clears it.
bool Updater::InstallIfFree() {
  {
    MutexLock lock(mu_);
    // While a check runs the state is not ready, so the tick does nothing, but the wish in
    // when_free_ stays.
    if (!when_free_ || state_ != kReady) return false;
  }
  const bool is_busy = busy();
  bool go = false;
  {
    MutexLock lock(mu_);
    // go must be worked out before free_once_ is overwritten, or the first free tick would install
    // at once.
    go = !is_busy && free_once_;
    free_once_ = !is_busy;
    if (go) when_free_ = false;
  }
  if (!go) return false;
  Status st = Install(false);
  // A session may have begun since the question above, so the wait starts over. Other errors do
  // not set it again, which keeps a failing install from repeating at every tick.
  if (!st && Is(st.error(), kErrUpdateBusy)) {
    MutexLock lock(mu_);
    when_free_ = true;
    free_once_ = false;
  }
  return st.has_value();
}

void Updater::Run(const Context& ctx) {
  MonoTime next_check = clock_.Now() + o_.FirstDelay;
  MonoTime next_tick = clock_.Now() + o_.FreeCheck;
  while (!ctx.Done()) {
    const MonoTime now = clock_.Now();
    if (now >= next_check) {
      (void)Check(ctx);
      // Counted from the end of the check, so a long download does not make the next check due at
      // once.
      next_check = clock_.Now() + o_.Interval;
      continue;
    }
    if (now >= next_tick) {
      (void)InstallIfFree();
      next_tick += o_.FreeCheck;
      // Drops missed ticks. With the default delays, a check from second 10 to 60 leaves the tick
      // of second 15 overdue; it runs once, second 30 has passed too, and the next is set to 75.
      if (next_tick <= now) next_tick = now + o_.FreeCheck;
      continue;
    }
    if (!clock_.SleepUntil(ctx, std::min(next_check, next_tick))) return;
  }
}

}  // namespace varnel::desktop::update
