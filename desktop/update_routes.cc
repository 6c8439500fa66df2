// The update routes of the local API over the core's updater.
#include "desktop/core.h"

namespace varnel::desktop {

namespace {

constexpr char kBusyWords[] = "A session is working on this computer. Updating restarts Varnel and stops it.";
constexpr char kNoUpdateWords[] = "No update is ready to install.";
constexpr char kNoBrowser[] = "Varnel could not open your browser: ";
constexpr char kNothingToDownload[] = "There is no new version to download.";
// How long the check route waits before it reads the info, so that a check just started has a
// chance to show in the answer.
constexpr Duration kCheckPause = milliseconds(50);

// when_free takes precedence: the install route looks at anyway only when when_free is false.
struct InstallBody {
  bool anyway = false;
  bool when_free = false;
};
VARNEL_RECORD(InstallBody, FIELD(anyway), FIELD(when_free));
struct Waiting {
  bool waiting = true;
};
VARNEL_RECORD(Waiting, FIELD(waiting));
struct Restarting {
  bool restarting = true;
};
VARNEL_RECORD(Restarting, FIELD(restarting));
struct Message {
  std::string message;
};
VARNEL_RECORD(Message, FIELD(message));
// Encodes as {"busy":true,"error":{"message":"..."}}, so a client can tell a busy computer from
// the other 409 answer by the busy field.
struct BusyAnswer {
  bool busy = true;
  Message error;
};
VARNEL_RECORD(BusyAnswer, FIELD(busy), FIELD(error));
struct OpenedAnswer {
  bool opened = true;
};
VARNEL_RECORD(OpenedAnswer, FIELD(opened));

}  // namespace

// The pointer is loaded once, so the null test and the call use the same updater. The check runs
// in a worker and the caller does not wait for its result.
void CoreObject::CheckForUpdates() {
  Updater* u = updates_.load();
  if (u == nullptr) return;
  inWorker([u] { (void)u->Check(Context::Background()); });  // the outcome is read from Info
}

// A core with no updater answers as if no update were ready, which the install route turns into a
// 409.
Status CoreObject::InstallUpdate(bool anyway) {
  Updater* u = updates_.load();
  return u ? u->Install(anyway) : Fail(kErrNoUpdate);
}

Status CoreObject::InstallUpdateWhenFree() {
  Updater* u = updates_.load();
  return u ? u->InstallWhenFree() : Fail(kErrNoUpdate);
}

// With no updater the info carries just the running version; latest stays unset, so the download
// route refuses.
UpdateInfo CoreObject::GetUpdateInfo() {
  Updater* u = updates_.load();
  return u ? u->Info() : UpdateInfo{.current = o_.version};
}

void CoreObject::addUpdateRoutes(Routes& r) {
  r.Get("/desktop/api/update", [this](const net::ServerRequest&) { return api::Json(200, GetUpdateInfo()); });
  r.Post("/desktop/api/update/check", [this](const net::ServerRequest&) {
    CheckForUpdates();
    (void)clock_.Sleep(life_, kCheckPause);  // a core that stops meanwhile answers at once
    return api::Json(200, GetUpdateInfo());
  });
  r.Post("/desktop/api/update/install", [this](const net::ServerRequest& req) {
    InstallBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    const Status st = b.when_free ? InstallUpdateWhenFree() : InstallUpdate(b.anyway);
    if (st) return api::Json(202, Restarting{});
    // Waiting arrives as an error from the updater but means the request was accepted, hence 202.
    // These known errors must be tested before the general 500 below.
    if (Is(st.error(), kErrUpdateWaiting)) return api::Json(202, Waiting{});
    if (Is(st.error(), kErrUpdateBusy)) return api::Json(409, BusyAnswer{.error = {kBusyWords}});
    if (Is(st.error(), kErrNoUpdate)) return api::Error(409, kNoUpdateWords);
    return api::Error(500, st.error().message());
  });
  r.Post("/desktop/api/update/download", [this](const net::ServerRequest&) {
    const UpdateInfo info = GetUpdateInfo();
    // latest may be unset, so it is tested before its url is read. The address comes from the
    // updater's info, not from the request.
    if (!info.latest || info.latest->url.empty()) return api::Error(409, kNothingToDownload);
    Status st = openBrowser(info.latest->url);
    if (!st) return api::Error(400, kNoBrowser + st.error().message());
    return api::Json(200, OpenedAnswer{});
  });
}

}  // namespace varnel::desktop
