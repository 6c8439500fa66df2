// The fast-shots switch: the person's choice of the Riradur renderer for
// design frames, its download's bookkeeping, and the runner's hook that
// asks which renderer to use.
#include <filesystem>

#include "desktop/core.h"
#include "desktop/internal/framerender/framerender.h"
#include "desktop/internal/riradur/riradur.h"

namespace varnel::desktop {

namespace {

// Shown when the setting is on but the folder holds no installed renderer, with no download
// running and no error kept.
constexpr char kGoneAway[] =
    "Riradur is not on this computer any more. Turn the setting off and on to download it again.";

struct OnBody {
  bool on = false;
};
VARNEL_RECORD(OnBody, FIELD(on));

// The pinned Riradur release's installer.
class RiradurRenderer final : public FastRenderer {
 public:
  explicit RiradurRenderer(riradur::Installer in) : in_(std::move(in)) {}
  Status Supported() override {
    // A platform without a pinned build fails here, and SetFastShots(true) returns that error
    // before it touches the setting or starts a download.
    if (in_.Pinned()) return OkStatus();
    return Failf("Riradur has no build for {}.", in_.Platform());
  }
  Status Install(const Context& ctx, const std::string& folder,
                 const std::function<void(int64_t, int64_t)>& progress) override {
    TRY(in_.Install(ctx, folder, progress));
    return OkStatus();
  }

 private:
  const riradur::Installer in_;
};

}  // namespace

std::unique_ptr<FastRenderer> NewRiradurRenderer(riradur::Installer in) {
  return std::make_unique<RiradurRenderer>(std::move(in));
}

// Installing, checking and removing all go through this one path, so they must keep agreeing on
// it.
std::string CoreObject::rendererFolder() const { return o_.settings->Dir() + "/renderer"; }

bool CoreObject::rendererInstalled() const { return riradur::StatusOf(rendererFolder()).Installed; }

Result<std::string> CoreObject::drawFrame(const Context& ctx, const std::string& engine,
                                          const std::string& html, int width, int height, bool dark) {
  // Any engine name other than "riradur" draws with Chrome, including the empty string that
  // frameRenderer() returns.
  const framerender::Hub hub =
      engine == "riradur"
          ? framerender::Hub{.Engine = "riradur", .Bin = riradur::StatusOf(rendererFolder()).Bin}
          : framerender::Hub{.Engine = "chrome", .Bin = framerender::Find()};
  return hub.Render(ctx, html, width, height, dark);
}

FastShots CoreObject::fastShotsNow() {
  const settings::Settings s = o_.settings->Get();
  FastShots out{.on = s.fast_shots, .supported = static_cast<bool>(renderer_->Supported())};
  bool downloading;
  int64_t percent;
  std::string err;
  {
    // Copies the download's fields together, so that status, percent and error belong to the same
    // moment. The look at the disk happens after the lock is released.
    MutexLock lock(mu_);
    downloading = fast_.downloading;
    percent = fast_.percent;
    err = fast_.err;
  }
  // A failed download turns the setting off but keeps its error. Checking the error here as well
  // makes that case show as "failed" and not as "off".
  if (!s.fast_shots && err.empty()) {
    out.status = "off";
  } else if (!err.empty()) {
    out.status = "failed";
    out.error = err;
  } else if (downloading) {
    out.status = "downloading";
    out.percent = percent;
  } else if (rendererInstalled()) {
    out.status = "ready";
  } else {
    out.status = "failed";
    out.error = kGoneAway;
  }
  return out;
}

Status CoreObject::SetFastShots(bool on) {
  if (!on) {
    {
      MutexLock lock(mu_);
      if (fast_.cancel) fast_.cancel();
      // Raising `gen` disowns a running download: its later progress and its ending no longer
      // match and leave the new state alone.
      fast_ = Fast{.gen = fast_.gen + 1};
    }
    TRY(o_.settings->Update([](settings::Settings& s) { s.fast_shots = false; }));
    std::error_code ec;
    // A folder that does not exist is no error for remove_all, so switching off twice works.
    std::filesystem::remove_all(rendererFolder(), ec);
    if (ec) return Failf("desktop: the renderer could not be removed: {}", ec.message());
    rendererChanged();
    return OkStatus();
  }
  TRY(renderer_->Supported());
  uint64_t gen = 0;
  Context ctx = Context::Background();
  {
    MutexLock lock(mu_);
    if (fast_.downloading) return OkStatus();
  }
  TRY(o_.settings->Update([](settings::Settings& s) { s.fast_shots = true; }));
  {
    MutexLock lock(mu_);
    // Checked again because the lock was released for the settings update, and another call may
    // have started the download meanwhile.
    if (fast_.downloading) return OkStatus();
    fast_.err.clear();
    fast_.percent = 0;
    // Already on disk, so no download is needed. The lock is released before the runner and the
    // listeners are told.
    if (rendererInstalled()) {
      lock.Unlock();
      rendererChanged();
      return OkStatus();
    }
    // Derived from `life_`, so the download ends with the object's own context as well as through
    // `fast_.cancel`.
    auto [c, cancel] = WithCancel(life_);
    ctx = c;
    fast_.downloading = true;
    fast_.cancel = cancel;
    gen = ++fast_.gen;
  }
  if (!inWorker([this, ctx, gen] { installFast(ctx, gen); })) {
    MutexLock lock(mu_);
    // No worker will ever clear `downloading`, so the state is replaced here, unless a newer
    // switch has already taken over.
    if (fast_.gen == gen) fast_ = Fast{.err = "No worker could start the download.", .gen = gen};
  }
  changed();
  return OkStatus();
}

void CoreObject::installFast(const Context& ctx, uint64_t gen) {
  Status done = renderer_->Install(ctx, rendererFolder(), [this, gen](int64_t got, int64_t total) {
    // An unknown total would divide by zero. Otherwise 50 of 200 bytes gives 50 * 100 / 200 = 25
    // percent.
    if (total <= 0) return;
    MutexLock lock(mu_);
    if (fast_.gen == gen) fast_.percent = got * 100 / total;
  });
  {
    MutexLock lock(mu_);
    if (fast_.gen != gen) return;  // switched off (or off and on) meanwhile
    fast_.downloading = false;
    fast_.cancel = nullptr;
    if (!done) fast_.err = done.error().message();
  }
  if (!done)
    (void)o_.settings->Update([](settings::Settings& s) { s.fast_shots = false; });  // shown as failed
  rendererChanged();
}

std::string CoreObject::frameRenderer() {
  // Both the setting and the files are needed, so during a download frames still go to Chrome.
  return o_.settings->Get().fast_shots && rendererInstalled() ? "riradur" : "";
}

void CoreObject::rendererChanged() {
  runner_.RendererChanged();
  changed();
}

void CoreObject::addFastShotRoutes(Routes& r) {
  r.Post("/desktop/api/fast-shots", [this](const net::ServerRequest& req) {
    OnBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (Status st = SetFastShots(b.on); !st) return api::Error(400, st.error().message());
    // The download goes on in a worker, so this answer can already say "downloading"; a later
    // failure shows only in the state.
    return api::Json(200, StateNow());
  });
}

}  // namespace varnel::desktop
