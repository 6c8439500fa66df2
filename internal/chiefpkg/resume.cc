/*
 * Finds the newest usable copy of a session's transcript among several login folders and puts it
 * at the one path derived from the config folder, the work folder and the session id. The config
 * folder comes out of an environment list, the candidates from a walk over the projects folders,
 * and the choice from comparing modification times with the file already in place. No state is
 * kept between calls, so each one looks at the disk afresh and copies one transcript at most.
 */
#include "internal/chiefpkg/resume.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/claude/transcript.h"
#include "internal/base/file.h"
#include "internal/devicemove/conversation.h"

namespace varnel::chiefpkg {
namespace {

namespace fs = std::filesystem;

// Compares paths by spelling alone: "/a/./b/" becomes "/a/b", while links are not followed. The
// loop is needed because lexically_normal keeps a trailing slash; "/" itself stays.
std::string cleaned(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Strict, so equal times leave the earlier choice standing.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

std::string resumeConfigDir(const EnvList& env, const std::string& home) {
  constexpr std::string_view kName = "CLAUDE_CONFIG_DIR=";
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    // An empty value is skipped and the search goes on to earlier entries; a value starting with
    // "(" ends it and gives the home default.
    if (!it->starts_with(kName) || it->size() == kName.size()) continue;
    const std::string value = it->substr(kName.size());
    if (!value.starts_with('(')) return value;
    break;
  }
  return home.empty() ? std::string() : home + "/.claude";
}

std::vector<std::string> transcriptCopies(const std::string& config_dir, const std::string& session_id,
                                          const std::vector<std::string>& logins) {
  std::vector<std::string> folders{config_dir};
  for (const std::string& l : logins) {
    // Without this, a login that is the config folder spelled differently would list its copies
    // twice.
    if (cleaned(l) != cleaned(config_dir)) folders.push_back(l);
  }
  const std::string plain = session_id + ".jsonl", handed = plain + ".handed-off-";
  std::vector<std::string> out;
  for (const std::string& f : folders) {
    const std::string projects = f + "/projects";
    // Held back so that handed-off names follow the plain ones of all project folders in this
    // login, not just of their own.
    std::vector<std::string> aside;
    for (const std::string& p : SortedNames(projects)) {
      const std::string dir = projects + "/" + p;
      for (const std::string& name : SortedNames(dir)) {
        if (name == plain) out.push_back(dir + "/" + name);
        if (name.starts_with(handed)) aside.push_back(dir + "/" + name);
      }
    }
    out.insert(out.end(), aside.begin(), aside.end());
  }
  return out;
}

bool ensureTranscript(const std::string& config_dir, const std::string& work_dir,
                      const std::string& session_id, const std::vector<std::string>& logins, Logger& log) {
  // True here means there is nothing to do, not that a file exists.
  if (!devicemove::usableSessionID(session_id) || config_dir.empty()) return true;
  std::error_code ec;
  // canonical fails when the folder does not exist; the path as given then names the project
  // folder.
  fs::path real = fs::canonical(work_dir, ec);
  const std::string project_dir =
      config_dir + "/projects/" + agent::claude::ProjectFolder(ec ? work_dir : real.string());
  const std::string target = project_dir + "/" + session_id + ".jsonl";

  std::string best;
  struct timespec best_at {};
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    best = target;
    best_at = st.st_mtim;
  }
  for (const std::string& copy : transcriptCopies(config_dir, session_id, logins)) {
    if (cleaned(copy) == cleaned(target)) continue;
    if (::stat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    if (best.empty() || later(st.st_mtim, best_at)) {
      best = copy;
      best_at = st.st_mtim;
    }
  }
  if (best.empty()) return false;
  if (best == target) return true;
  if (Status copied = agent::claude::CopyTranscript(best, project_dir, session_id); !copied) {
    log.Warn("runner: a session's newest conversation could not be copied to where it resumes",
             {{"session", session_id}, {"err", copied.error()}});
    // After a failed copy, an older transcript already in place still counts as something to
    // resume.
    return ::stat(target.c_str(), &st) == 0;
  }
  log.Info("runner: a session's newest conversation was copied to where it resumes",
           {{"session", session_id}, {"from", best}});
  return true;
}

}  // namespace varnel::chiefpkg
