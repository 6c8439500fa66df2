// The updater: asks the hub for the latest release of this platform,
// downloads a newer one and checks its SHA-256 digest, and installs it on
// request (install.h holds the steps), now or once no session works here.
// The desktop core reaches it through Check, Info, Install and
// InstallWhenFree; every change of state is told through OnChange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/update/install.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/record.h"

namespace varnel::net {
class HttpClient;
}

namespace varnel::desktop::update {

// The errors callers tell apart.
extern const Error kErrNoUpdate;       // "update: no update is ready to install"
extern const Error kErrUpdateBusy;     // "update: sessions are working on this computer"
extern const Error kErrUpdateWaiting;  // "update: waiting for the sessions on this computer to finish"
extern const Error kErrDigest;         // "update: the download's sha256 does not match"

// One release as the hub offers it.
struct Release {
  std::string version;
  std::string platform;
  std::string url;
  std::string sha256;
  int64_t size = 0;  // carried along, not checked
  std::string notes;
  std::chrono::system_clock::time_point published_at{};
};
VARNEL_RECORD(Release, FIELD(version), FIELD(platform), FIELD(url), FIELD(sha256), FIELD(size), FIELD(notes),
              FIELD(published_at));

// Where the update stands, for callers and OnChange.
struct Info {
  std::string current;
  std::string state = "idle";
  std::optional<Release> latest;
  std::string message;
  bool can_install = false;
  bool busy = false;
  std::optional<std::chrono::system_clock::time_point> checked_at;
  bool when_free = false;
};
VARNEL_RECORD(Info, FIELD(current), FIELD(state), FIELD(latest), FIELD_OMIT(message), FIELD(can_install),
              FIELD(busy), FIELD(checked_at), FIELD(when_free));

// The state words.
inline constexpr char kIdle[] = "idle";
inline constexpr char kChecking[] = "checking";
inline constexpr char kUpToDate[] = "up_to_date";
inline constexpr char kAvailable[] = "available";
inline constexpr char kDownloading[] = "downloading";
inline constexpr char kReady[] = "ready";
inline constexpr char kInstalling[] = "installing";
inline constexpr char kFailed[] = "failed";

// The limits of the hub's answer and of a download.
inline constexpr size_t kMaxAnswer = 1 << 20;
inline constexpr int64_t kMaxDownload = int64_t{1} << 30;

struct Options {
  // The client of the release question; one with a 20 s limit when empty.
  // Downloads use a client of the same kind without a limit of its own.
  std::shared_ptr<const net::HttpClient> HTTP;
  std::function<std::string()> Hub;  // the hub address, asked at each check; "" makes no check
  std::string Version;               // the running build's
  std::string Platform;              // "darwin-arm64" when empty
  std::string Exe;                   // the running program's path
  bool Install = false;              // this build may install updates itself
  std::vector<std::string> Args;     // copied into the handoff
  std::string TempDir;               // downloads, the marker and the handoff
  std::string LogPath;               // what the finishing helper appends to
  Duration Interval{};               // 30 min when zero or less
  Duration FirstDelay{};             // 10 s when zero or less
  Duration FreeCheck{};              // 15 s when zero or less
  std::function<bool()> Busy;        // sessions work here now; never when empty
  std::string WindowsDir;
  std::function<Status(const WindowsJob&)> StartInstaller;
  std::function<Status(const std::string& staged_app)> Prepare;  // may adjust, must check
  std::function<Status(Handoff&)> Relaunch;                      // starts the finishing helper
  std::function<void()> Quit;                                    // the app quits for the update
  std::function<void(const Info&)> OnChange;
  std::shared_ptr<Logger> Log;
  const Clock* clock = nullptr;  // times Run; the real one when empty
};

class Updater {
 public:
  // Fills the defaults; the state is "idle".
  explicit Updater(Options o);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // A check after FirstDelay and then Interval after each check; an
  // InstallIfFree every FreeCheck. Returns when ctx ends.
  void Run(const Context& ctx);
  // One whole check; checks run one after another.
  Info Check(const Context& ctx);
  Info Get();
  // Installs the ready update; without `anyway` refuses while sessions
  // work.
  Status Install(bool anyway);
  // Installs now when no session works, else waits for two free ticks.
  Status InstallWhenFree();
  bool InstallIfFree();

  const Options& options() const { return o_; }

 private:
  struct Held {
    std::string state;
    std::optional<Release> latest;
    std::string download;
  };
  bool canInstall() const;
  bool busy() const;
  Held held();
  // Sets the state and message together, then tells OnChange.
  void set(const std::string& state, const std::string& message = "");
  Status fail(const Error& err);
  Status installWindows(const Release& r, const std::string& download);

  // Constant after construction.
  Options o_;
  const Clock& clock_;

  Mutex check_mu_;  // held for the whole of one Check
  // Lock order: check_mu_, then mu_. mu_ is never held while calling out.
  mutable Mutex mu_;
  std::string state_ VARNEL_GUARDED_BY(mu_) = kIdle;
  std::optional<Release> latest_ VARNEL_GUARDED_BY(mu_);
  std::string message_ VARNEL_GUARDED_BY(mu_);
  std::string download_ VARNEL_GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> checked_at_ VARNEL_GUARDED_BY(mu_);
  bool when_free_ VARNEL_GUARDED_BY(mu_) = false;
  bool free_once_ VARNEL_GUARDED_BY(mu_) = false;
};

// The latest release of `platform`; found false for the hub's 404.
struct Found {
  Release release;
  bool found = false;
};
Result<Found> Latest(const Context& ctx, const net::HttpClient& client, const std::string& hub,
                     const std::string& platform);

// Downloads the release into `dir` as "varnel-update-<random><ext>" and
// checks its digest as it streams; the file is removed on any failure.
Result<std::string> DownloadAs(const Context& ctx, const net::HttpClient& client, const std::string& dir,
                               const std::string& ext, const Release& r);

// The app bundle that holds the program: <x>.app/Contents/MacOS/<any> or
// <x>.app/Contents/Resources/varnel-core.
std::optional<std::string> AppBundle(const std::string& exe);

}  // namespace varnel::desktop::update
