// The person's work folders: added, picked through the shell and removed,
// kept when the runner changes them, and local clones of the person's hub
// repositories suggested, with a cache of 30 s.
#include <sys/stat.h>

#include <filesystem>

#include "desktop/core.h"
#include "internal/base/text.h"

namespace varnel::desktop {

namespace {

// Folder changes go through the settings store, and foldersChanged() hands the saved list to the
// runner after dropping the cached suggestions. Suggestions() fills that cache, guarded by mu_,
// from the hub's repositories and the clones found for them under roots_. The routes turn JSON
// requests into these calls: the ordinary add route takes only a path that is suggested at that
// moment, while the dialog and the development route reach AddFolder() without that check.
constexpr Duration kSuggestionsFresh = seconds(30);
constexpr char kNotSuggested[] = "Choose that folder with Add a folder.";

struct PathBody {
  std::string path;
};
VARNEL_RECORD(PathBody, FIELD(path));
struct SuggestionsAnswer {
  std::vector<Suggestion> suggestions;
};
VARNEL_RECORD(SuggestionsAnswer, FIELD(suggestions));
struct Picked {
  std::string folder;
  bool cancelled = false;
  State state;
};
VARNEL_RECORD(Picked, FIELD(folder), FIELD(cancelled), FIELD(state));

}  // namespace

// Brings the path to one form before comparing, so one folder is not saved under two spellings: "
// /home/a/x/../src/ " becomes /home/a/src. Symbolic links are not resolved, so a link and its
// target count as two folders.
Status CoreObject::AddFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::string(TrimSpace(path)), ec);
  if (ec) return Failf("desktop: {}: {}", path, ec.message());
  // lexically_normal() keeps a trailing slash, which the loop below removes; it stops at one
  // character so that "/" itself survives.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with("/")) clean.pop_back();
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failf("{} is not a folder on this computer.", path);
  std::vector<std::string> saved;
  TRY(o_.settings->Update([&](settings::Settings& s) {
    if (std::find(s.folders.begin(), s.folders.end(), clean) == s.folders.end()) s.folders.push_back(clean);
    // Copied inside the update, so the runner gets exactly the list that was saved, also when the
    // folder was already in it.
    saved = s.folders;
  }));
  foldersChanged(saved);
  return OkStatus();
}

// Compares the path as given, without the cleaning of AddFolder(), so callers pass the saved
// spelling. A path that is not in the list changes nothing and still succeeds.
Status CoreObject::RemoveFolder(const std::string& path) {
  std::vector<std::string> saved;
  TRY(o_.settings->Update([&](settings::Settings& s) {
    std::erase(s.folders, path);
    saved = s.folders;
  }));
  foldersChanged(saved);
  return OkStatus();
}

Result<std::string> CoreObject::PickFolder() {
  if (!shell_) return Failf("The folder dialog could not open: no window is open");
  Result<std::string> picked = shell_->PickFolder();
  if (!picked) return Failf("The folder dialog could not open: {}", picked.error().message());
  // An empty path means that the person closed the dialog without choosing; it is an answer, not
  // an error.
  if (picked->empty()) return std::string();
  TRY(AddFolder(*picked));
  return *picked;
}

void CoreObject::foldersChanged(const std::vector<std::string>& folders) {
  {
    // The lock covers the reset alone, so SetFolders() and changed() do not run while mu_ is held
    // here.
    MutexLock lock(mu_);
    suggest_at_.reset();
  }
  runner_.SetFolders(folders);
  changed();
}

// A result stored at 12:00:00 is returned until just before 12:00:30 and then made anew. The lock
// is let go during the hub request and the search, so two callers may both do the work. With no
// session or after a failed read the answer is empty and not cached, so the next call tries again.
std::vector<Suggestion> CoreObject::Suggestions(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (suggest_at_ && clock_.Now() - *suggest_at_ < kSuggestionsFresh) return suggested_;
  }
  const hubclient::Client c = client();
  if (c.Session.empty()) return {};
  auto repos = o_repositories_ ? o_repositories_(ctx, c) : c.Repositories(ctx);
  if (!repos) {
    log_->Warn("desktop: followed repositories could not be read", {{"err", repos.error()}});
    return {};
  }
  std::vector<Suggestion> found = FindClones(roots_, *repos, o_.settings->Get().folders);
  MutexLock lock(mu_);
  suggested_ = found;
  suggest_at_ = clock_.Now();
  return found;
}

void CoreObject::addFolderRoutes(Routes& r) {
  r.Get("/desktop/api/suggestions",
        [this](const net::ServerRequest&) { return api::Json(200, SuggestionsAnswer{Suggestions(life_)}); });
  r.Post("/desktop/api/folders", [this](const net::ServerRequest& req) {
    PathBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    const std::vector<Suggestion> now = Suggestions(life_);
    // The comparison is exact: a suggested path with a slash added is refused with 400.
    if (std::none_of(now.begin(), now.end(), [&](const Suggestion& s) { return s.path == b.path; }))
      return api::Error(400, kNotSuggested);
    if (Status st = AddFolder(b.path); !st) return api::Error(400, st.error().message());
    return api::Json(200, StateNow());
  });
  r.Post("/desktop/api/folders/pick", [this](const net::ServerRequest&) {
    Result<std::string> picked = PickFolder();
    if (!picked) return api::Error(400, picked.error().message());
    return api::Json(200, Picked{.folder = *picked, .cancelled = picked->empty(), .state = StateNow()});
  });
  r.Post("/desktop/api/folders/remove", [this](const net::ServerRequest& req) {
    PathBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (Status st = RemoveFolder(b.path); !st) return api::Error(400, st.error().message());
    return api::Json(200, StateNow());
  });
}

void CoreObject::addDevFolderRoute(Routes& r) {
  r.Post("/desktop/api/dev/folders", [this](const net::ServerRequest& req) {
    PathBody b;
    if (auto refused = api::ReadJSON(req, b)) return *refused;
    if (Status st = AddFolder(b.path); !st) return api::Error(400, st.error().message());
    return api::Json(200, StateNow());
  });
}

}  // namespace varnel::desktop
