// Open with: a file or folder of the person's work folders in one of this
// Mac's apps, through `open`.
#include "desktop/core.h"
#include "desktop/internal/openwith/openwith.h"

namespace varnel::desktop {

namespace {

constexpr char kNotOnAMac[] = "Open with works in the Varnel app on a Mac.";

struct OpenWithBody {
  std::string app;
  std::string path;
};
VARNEL_RECORD(OpenWithBody, FIELD(app), FIELD(path));
struct AppsAnswer {
  std::vector<openwith::App> apps;
  std::string last;
};
VARNEL_RECORD(AppsAnswer, FIELD(apps), FIELD(last));
struct OpenedWith {
  bool opened = true;
  std::string last;
};
VARNEL_RECORD(OpenedWith, FIELD(opened), FIELD(last));

}  // namespace

Status CoreObject::OpenWith(const std::string& app, const std::string& path) {
  if (app_dirs_.empty()) return Fail(Error(kNotOnAMac));
  const settings::Settings s = o_.settings->Get();
  // The path is resolved against the person's folders plus the clone root, and a path that Resolve
  // refuses ends here, before a command is built.
  std::vector<std::string> roots = s.folders;
  roots.push_back(cloneRootOf(s.own));
  const openwith::Resolved r = TRY(openwith::Resolve(path, roots));
  std::vector<std::string> args = TRY(openwith::Command(openwith::Detect(app_dirs_), app, r));
  // Command supplies the argument list, but the program in its first place is replaced by the
  // core's own open_program_, so that is what runs.
  args[0] = open_program_;
  Status ran = runCommand(args);
  if (!ran) {
    log_->Warn("desktop: open with failed", {{"app", app}, {"err", ran.error()}});
    return ran;
  }
  // "finder" is opened but not remembered, so the saved choice stays the last other app. A failed
  // save is only logged, because the command has already run.
  if (app != "finder") {
    auto kept = o_.settings->Update([&app](settings::Settings& t) { t.open_with = app; });
    if (!kept) log_->Warn("desktop: the open-with choice could not be saved", {{"err", kept.error()}});
  }
  return OkStatus();
}

void CoreObject::addOpenWithRoutes(Routes& r) {
  r.Get("/desktop/api/open-with", [this](const net::ServerRequest&) {
    AppsAnswer a{.last = o_.settings->Get().open_with};
    // Without app folders the list stays empty and the answer is still 200; the same condition
    // makes OpenWith fail.
    if (!app_dirs_.empty()) a.apps = openwith::Detect(app_dirs_);
    return api::Json(200, a);
  });
  r.Post("/desktop/api/open-with", [this](const net::ServerRequest& req) {
    OpenWithBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (Status st = OpenWith(b.app, b.path); !st) return api::Error(400, st.error().message());
    // Read back from the settings, not taken from the request: opening "finder" while "x" is saved
    // answers last "x".
    return api::Json(200, OpenedWith{.last = o_.settings->Get().open_with});
  });
}

}  // namespace varnel::desktop
