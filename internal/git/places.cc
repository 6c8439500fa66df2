/*
 * Finds where clones go and clones into that place, or answers with a clone already there. Folders
 * are matched to a repository by comparing the suggest::Key of its URLs with that of the remotes
 * in the folder's .git/config. cloneInto takes its parent folder from cloneParent, makes and
 * resolves it, then tries numbered names until one is free or already holds the repository.
 */
#include "internal/git/places.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/git/discover.h"
#include "internal/git/discover_url.h"
#include "internal/git/names.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace fs = std::filesystem;

namespace {

std::set<std::string> keysOf(const suggest::Repository& repo) {
  std::set<std::string> keys;
  // URLs without a key are left out, so an empty key from a remote matches nothing.
  for (const std::string& u : repo.URLs) {
    if (std::string k = suggest::Key(u); !k.empty()) keys.insert(std::move(k));
  }
  return keys;
}

}  // namespace

std::string cloneRoot(const std::string& configured, const std::string& home) {
  if (!configured.empty()) return configured;
  return home.empty() ? "" : home + "/Varnel";
}

std::vector<std::string> roots(const std::vector<std::string>& configured, const std::string& home,
                               const std::string& clone_root) {
  // Configured roots replace the whole list; the clone root is not added to them.
  if (!configured.empty()) return configured;
  if (home.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& name : findrepos::kUsualFolders) out.push_back(home + "/" + name);
  if (!clone_root.empty()) out.push_back(clone_root);
  return out;
}

std::string nthName(const std::string& base, int n) { return n <= 1 ? base : fmt::format("{}-{}", base, n); }

bool absent(const std::string& path) {
  struct stat st;
  // Errors other than ENOENT count as present, so a path that cannot be looked at is not cloned
  // onto.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> cloneOf(const std::string& folder, const suggest::Repository& repo) {
  auto refuse = [&] { return Failf("That folder is not a clone of {} on this machine.", repo.Name); };
  if (!folder.starts_with("/")) return refuse();
  std::optional<std::string> real = realPath(folder);
  if (!real || !findrepos::IsRepo(*real)) return refuse();
  std::set<std::string> keys = keysOf(repo);
  for (const std::string& url : suggest::Remotes(*real + "/.git/config")) {
    if (keys.contains(suggest::Key(url))) return *real;
  }
  return refuse();
}

bool originIs(const std::string& folder, std::string_view address) {
  const std::string want = suggest::Key(address);
  for (const std::string& url : suggest::Remotes(folder + "/.git/config")) {
    // The plain text is compared first, so an address without a key can still match.
    if (url == address) return true;
    if (!want.empty() && suggest::Key(url) == want) return true;
  }
  return false;
}

Result<std::string> cloneParent(const ClonePlaces& places, std::string_view into) {
  std::string path(into);
  // Returned as configured, without resolving it; it may be empty, which cloneInto refuses.
  if (path.empty()) return places.clone_root;
  if (path == "~" || path.starts_with("~/")) {
    if (places.home.empty()) return Fail(Error("This machine has no home folder."));
    path = path == "~" ? places.home : places.home + path.substr(1);
  }
  if (!path.starts_with("/")) {
    return Failf("Give the folder as a full path, like {}.", places.home + "/Code");
  }
  const std::string cleaned = cleanPath(path);
  std::string result;
  fs::path rest;
  // Climbs to the nearest folder that exists, resolves its links and appends the missing levels:
  // with ~/code/linked a link to /r, ~/code/linked/a/b gives /r/a/b.
  for (fs::path p = cleaned;; p = p.parent_path()) {
    if (std::optional<std::string> real = realPath(p.string())) {
      result = rest.empty() ? *real : (fs::path(*real) / rest).lexically_normal().string();
      break;
    }
    // The root is its own parent, so the climb ends here.
    if (p == p.parent_path() || p.empty()) return Failf("The folder {} could not be read.", cleaned);
    rest = rest.empty() ? p.filename() : p.filename() / rest;
  }
  // Compared after links are resolved, so a link in the home folder that leads elsewhere does not
  // count as inside it.
  std::vector<std::string> bases = {places.clone_root, places.home};
  bases.insert(bases.end(), places.allowed.begin(), places.allowed.end());
  for (const std::string& b : bases) {
    if (b.empty()) continue;
    std::optional<std::string> real = realPath(b);
    // A clone root that does not exist yet is judged by where it would be.
    std::string base = real ? *real : realAbove(b);
    if (inside(result, base)) return result;
  }
  return Failf("Varnel clones only into your home folder or a folder it may use, not {}.", cleaned);
}

Result<std::string> cloneInto(const Context& ctx, const CloneOptions& opts, const ClonePlaces& places,
                              const suggest::Repository& repo, const std::string& address,
                              std::string_view into) {
  std::string parent = TRY(cloneParent(places, into));
  if (parent.empty()) return Fail(Error("This machine has no home folder to clone into."));
  if (!MakeDirs(parent, 0755)) return Failf("The folder {} could not be made.", parent);
  // Resolved only now, because the folder may have been made just above.
  std::optional<std::string> real = realPath(parent);
  if (!real) return Failf("The folder {} could not be read.", parent);
  const std::string base = *real + "/" + safeName(repo.Name);
  for (int n = 1; n <= kCloneNames; ++n) {
    const std::string dir = nthName(base, n);
    if (absent(dir)) {
      TRY(gitCloneSaying(ctx, opts, repo, address, dir, nullptr));
      return dir;
    }
    // A folder of another repository is left alone and the next number is tried.
    if (!originIs(dir, address)) continue;
    // A finished clone is returned as it is; a partial one is resumed in place.
    if (!isPartialClone(dir)) return dir;
    TRY(resumeClone(ctx, opts, repo, dir, nullptr));
    return dir;
  }
  return Failf("{} could not be cloned: too many folders of that name in {}.", repo.Name, *real);
}

}  // namespace varnel::git
