// The desktop core object: the window's origin, pairing the computer with
// the hub from the window's session, the runner for the shown account, and
// one status that goes to the shell, sessions.json, the keep-awake hold and
// the local API, with the person's notifications.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/clones.h"
#include "desktop/forwarder.h"
#include "desktop/internal/core/shell.h"
#include "desktop/internal/core/status.h"
#include "desktop/internal/hubclient/client.h"
#include "desktop/internal/proxy/proxy.h"
#include "desktop/internal/riradur/riradur.h"
#include "desktop/local_api.h"
#include "desktop/runner_core.h"
#include "desktop/runner_host.h"
#include "desktop/seams.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"

namespace varnel::net {
class HttpClient;
class WebSocket;
}  // namespace varnel::net

namespace varnel::desktop {

// The problems pairing shows.
inline constexpr char kProblemNotConnected[] = "This computer could not be connected to Varnel: ";
inline constexpr char kProblemKeyNotKept[] = "This computer's key could not be kept: ";
inline constexpr char kProblemSettings[] = "Varnel's settings could not be saved: ";

// How long the window's session must stay the same before a run acts on a
// different person, and how long one pairing run may take.
inline constexpr Duration kSettle = milliseconds(400);
inline constexpr Duration kPairingTime = seconds(30);
inline constexpr Duration kTitleTime = seconds(3);

// The nine usual code folders under `home`, in order; none without a home.
std::vector<std::string> DefaultRoots(const std::string& home);

// The own label of an account paired while others are kept: the hub's host
// (":" and "/" made "-"), "-", and 8 hexadecimal digits of a hash of the hub
// and the person.
std::string OwnLabel(const std::string& hub, const std::string& user_id);

// The SHA-256 digest of `data`, as 32 bytes.
std::string Sha256(std::string_view data);
// A browser sign-in's state and verifier: 32 random bytes as 43 characters
// of unpadded base64url; and the S256 challenge of a verifier.
std::string RandomText();
std::string Challenge(std::string_view verifier);

// One account of this computer as the window lists it.
struct AccountEntry {
  std::string hub;
  std::string user_id;
  std::string name;
  std::string email;
  std::string machine_name;
  bool active = false;
};
VARNEL_RECORD(AccountEntry, FIELD(hub), FIELD(user_id), FIELD(name), FIELD(email), FIELD(machine_name),
              FIELD(active));

// The fast renderer's downloader: whether this build has a release for
// this computer (nothing, or the refusal the person reads), and installing
// it into a folder with progress reports (done bytes, total bytes).
class FastRenderer {
 public:
  virtual ~FastRenderer() = default;
  virtual Status Supported() = 0;
  virtual Status Install(const Context& ctx, const std::string& folder,
                         const std::function<void(int64_t, int64_t)>& progress) = 0;
};
// The downloader of the pinned Riradur release.
std::unique_ptr<FastRenderer> NewRiradurRenderer(riradur::Installer in = {});

// The parts a test may put in place of the real ones.
struct CoreParts {
  // The shell; a shell over CoreOptions::shell when empty.
  std::unique_ptr<core::Shell> shell;
  std::shared_ptr<const net::HttpClient> http;    // the hub client's; hubclient::NewHTTP() when empty
  const Clock* clock = nullptr;                   // the real clock when empty
  std::optional<std::vector<std::string>> roots;  // DefaultRoots(home) when empty
  // Where apps are looked for by Open with; openwith::Dirs(home) when
  // empty, and none (Open with is off) when set to an empty list.
  std::optional<std::vector<std::string>> app_dirs;
  // The program that opens things (macOS's `open`).
  std::string open_program = "/usr/bin/open";
  // The fast renderer's downloader; NewRiradurRenderer() when empty.
  std::unique_ptr<FastRenderer> renderer;
  // Makes the port forwarder over the core's dial; NewPortForwarder's when
  // empty.
  std::function<std::unique_ptr<PortForwarder>(TunnelDial)> forwarder;
  // Reads the person's followed repositories; the hub client's when empty.
  std::function<Result<std::vector<hubclient::Repository>>(const Context&, const hubclient::Client&)>
      repositories;
  // Makes the machine's vitals collector for this process, afresh at every
  // runner start; without one the runner sends no vitals.
  std::function<std::shared_ptr<runner::VitalsReader>()> vitals;
};

class CoreObject final : public Core, private RunnerHost {
 public:
  explicit CoreObject(CoreOptions o, CoreParts parts = {});
  // Stop, when Start ran and Stop did not.
  ~CoreObject() override;
  CoreObject(const CoreObject&) = delete;
  CoreObject& operator=(const CoreObject&) = delete;

  Status Start() override;
  void Stop() override;
  bool Busy() override;
  void Leaving(std::string_view reason) override;
  void Open(std::string_view path) override;
  std::string Origin() override { return window_->Origin(); }
  std::string WindowSecret() override { return window_->Secret(); }
  // The window's origin itself.
  proxy::Proxy& Window() { return *window_; }
  void UseUpdates(Updater* updates) override { updates_.store(updates); }
  void Pause() override;
  void Resume() override;
  Status SetNotifications(bool on) override;
  Status SetKeepAwake(bool on) override;
  Status SetPorts(bool on) override;
  void Focused() override;

  core::Status GetStatus();

  // Updates, through the updater the app gave (update_routes.cc): a check
  // in the background, installing now or once the sessions are done, and
  // where the update stands.
  void CheckForUpdates();
  Status InstallUpdate(bool anyway);
  Status InstallUpdateWhenFree();
  UpdateInfo GetUpdateInfo();

  // Opens a file or folder inside the work folders or the clone root with
  // one of this Mac's apps (open_with.cc); the error is the sentence for
  // the person.
  Status OpenWith(const std::string& app, const std::string& path);

  // The work folders (folders.cc). Add takes a path made absolute and
  // clean that names a folder; Remove drops every entry of exactly that
  // text; Pick asks the shell and adds the choice ("" when cancelled).
  Status AddFolder(const std::string& path);
  Status RemoveFolder(const std::string& path);
  Result<std::string> PickFolder();
  // The accounts of this computer (accounts.cc): the shown one when paired,
  // then the kept ones of its hub. Switching to a kept account of another
  // hub answers the start link that moves the window there.
  std::vector<AccountEntry> Accounts();
  Result<std::string> SwitchAccount(const std::string& hub, const std::string& user_id, bool anyway);

  // Switches fast shots on (downloading the renderer when it is not there)
  // or off (removing it) (fast_shots.cc).
  Status SetFastShots(bool on);

  // Opens the hub's sign-in page in the person's browser (sign_in.cc).
  Status SignInWithBrowser();

  // Local clones of the person's followed repositories, cached for 30 s.
  std::vector<Suggestion> Suggestions(const Context& ctx);
  // The local API's answer to GET /desktop/api/state: one read of the
  // settings, one status, one question to the shell, then fast shots.
  State StateNow();

  // The window's callbacks: the hub session it carries changed, and it
  // asked the hub to e-mail a sign-in link.
  void OnSession(const std::string& value);
  void OnLinkRequested();

  // The runner, for tests.
  RunnerCore& runnerCore() { return runner_; }

 private:
  // RunnerHost.
  void RunnerChanged() override { changed(); }
  void PairAgain() override;
  void ThreadNotify(const std::string& thread_id, const std::string& word, const std::string& body) override;
  void KeepFolders(const std::vector<std::string>& folders) override;
  void HubNotify(const runner::Notify& n) override;
  void CompleteOptions(runner::Options& o) override;

  void changed();
  // The local API (local_api.cc).
  std::shared_ptr<net::Router> handler();
  void addDevRoutes(Routes& r);
  void addUpdateRoutes(Routes& r);
  void addOpenWithRoutes(Routes& r);
  void addFolderRoutes(Routes& r);
  void addPortRoutes(Routes& r);
  void addSignInRoute(Routes& r);
  void addAccountRoutes(Routes& r);
  // Threads working or waiting.
  int64_t working();
  net::ServerResponse signedIn(const net::ServerRequest& req);
  net::ServerResponse signInDone(std::string_view reason);
  // Opens one tunnel for a port view with the window's hub session.
  Result<std::shared_ptr<net::WebSocket>> dialPort(const Context& ctx, const Target& t);
  void addDevFolderRoute(Routes& r);
  void foldersChanged(const std::vector<std::string>& folders);
  FastShots fastShotsNow();
  void addFastShotRoutes(Routes& r);
  void installFast(const Context& ctx, uint64_t gen);
  std::string frameRenderer();
  // Draws a frame with the engine the runner picked.
  Result<std::string> drawFrame(const Context& ctx, const std::string& engine, const std::string& html,
                                int width, int height, bool dark);
  void rendererChanged();
  std::string rendererFolder() const;
  bool rendererInstalled() const;
  void setProblem(const std::string& text);
  hubclient::Client client();
  void notify(const std::string& thread_id, const std::string& word, const std::string& body);
  std::string title(const std::string& thread_id);
  Status setSwitch(bool settings::Settings::*off, bool on);
  // Runs fn in a worker of the core's own, joined at the stop; false when no
  // thread could be had.
  bool inWorker(std::function<void()> fn);

  // Pairing (pairing.cc).
  Status useHub();
  void ensurePaired();
  bool settled(const std::string& value);
  void setPairing(bool on);
  void pairAnew(const Context& ctx, const hubclient::Client& c, const hubclient::Person& who);

  // Accounts (accounts.cc): the per-account places and putting the shown
  // account aside or bringing a kept one back.
  std::string statePath(const std::string& own) const;
  std::string cloneRootOf(const std::string& own) const;
  Status keepShown(const std::string& session);
  bool showKept(const std::string& hub, const std::string& user_id);

  // Constant after construction.
  const CoreOptions o_;
  const Clock& clock_;
  const std::shared_ptr<Logger> log_;
  const std::string home_;
  const std::vector<std::string> roots_;
  const std::vector<std::string> app_dirs_;
  const std::string open_program_;
  const std::function<Result<std::vector<hubclient::Repository>>(const Context&, const hubclient::Client&)>
      o_repositories_;
  const std::shared_ptr<const net::HttpClient> http_;
  const std::unique_ptr<core::Shell> shell_;  // may be empty
  const std::function<std::shared_ptr<runner::VitalsReader>()> vitals_;
  const std::unique_ptr<FastRenderer> renderer_;
  std::unique_ptr<PortForwarder> forwarder_;
  std::unique_ptr<proxy::Proxy> window_;
  core::SessionsFile sessions_;
  std::atomic<Updater*> updates_{nullptr};
  ScopedContext life_;  // ends at the stop; bounds pairing runs and title requests
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  // One pairing run at a time, held across its hub calls and its settle.
  Mutex pairing_;

  // State below is protected by mu_: held only for reads and writes of
  // these fields, never across a hub call, a settings write, a shell call
  // or a runner call.
  Mutex mu_;
  std::string session_ VARNEL_GUARDED_BY(mu_);
  bool pairing_now_ VARNEL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> titles_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> link_asked_ VARNEL_GUARDED_BY(mu_);
  struct SignIn {
    std::string state;
    std::string verifier;
    MonoTime started;
  };
  std::optional<SignIn> sign_in_ VARNEL_GUARDED_BY(mu_);
  // The fast renderer's download; its results count only while `gen` is
  // the current one.
  struct Fast {
    bool downloading = false;
    int64_t percent = 0;
    std::string err;
    CancelFunc cancel;
    uint64_t gen = 0;
  };
  Fast fast_ VARNEL_GUARDED_BY(mu_);
  std::vector<Suggestion> suggested_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> suggest_at_ VARNEL_GUARDED_BY(mu_);

  // The core's short workers (notifications, pairing runs): none starts
  // once the core stops, and the stop joins them.
  Mutex workers_mu_;
  bool workers_closed_ VARNEL_GUARDED_BY(workers_mu_) = false;
  Workers workers_;
  // Closes the workers and joins them.
  void endWorkers();
  // The start-up code's browser and command hooks, each failing with its
  // one sentence when the app gave none.
  Status openBrowser(const std::string& address) const;
  Status runCommand(const std::vector<std::string>& args) const;

  // Last: its worker calls back into the core, so it stops first.
  RunnerCore runner_;
};

}  // namespace varnel::desktop
