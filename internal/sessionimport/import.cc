/*
 * Merges the sessions of several logins into one list, finds the transcript behind a session id,
 * and trims a log to a size limit. listSessions gathers what the Claude and Codex listers find,
 * and importFile searches the same folders for one id. The functions keep no state between calls.
 */
#include "internal/sessionimport/import.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/devicemove/conversation.h"
#include "internal/sessionimport/read.h"

namespace varnel::sessionimport {

ImportList listSessions(const std::vector<Login>& logins) {
  std::vector<Found> all;
  for (const Login& l : logins) {
    std::vector<Found> found;
    if (l.provider == "codex") {
      found = ListCodex(l.path, l.id);
    } else if (l.provider == "claude") {
      found = ListClaude(l.path, l.id);
    }
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Found& a, const Found& b) { return a.last_activity > b.last_activity; });
  // Cut after the sort, so the oldest sessions are the ones that go.
  if (all.size() > kListed) all.resize(kListed);
  ImportList out;
  out.sessions.reserve(all.size());
  for (Found& f : all) {
    ImportSession s;
    static_cast<Found&>(s) = std::move(f);
    s.folder_exists = isDir(s.folder);
    out.sessions.push_back(std::move(s));
  }
  return out;
}

std::string importFile(const std::string& session_id, const Login& login) {
  std::vector<std::string> candidates;
  if (login.provider == "claude") {
    const std::string name = session_id + ".jsonl";
    candidates = detail::twoLevels(login.path + "/projects", [&](std::string_view n) { return n == name; });
  } else if (login.provider == "codex") {
    detail::walkFiles(login.path + "/sessions", [&](const std::string& path, std::string_view name) {
      if (!name.ends_with(".zst") && devicemove::isTranscript(name, session_id)) candidates.push_back(path);
    });
  }
  std::string best;
  struct timespec best_time {};
  for (const std::string& path : candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool later = st.st_mtim.tv_sec > best_time.tv_sec ||
                       (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
    // The empty check lets the first regular file win whatever its time; on equal times the
    // earlier candidate stays.
    if (best.empty() || later) {
      best = path;
      best_time = st.st_mtim;
    }
  }
  return best;
}

bool isDir(const std::string& path) {
  struct stat st;
  // A relative path is refused because it would resolve against this process's working directory.
  return path.starts_with('/') && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void fitFrame(ImportLog& log, size_t limit) {
  while (log.items.size() > 1) {
    auto json = TryEncodeJson(log);
    if (!json || json->size() <= limit) return;
    const size_t n = log.items.size(), s = json->size();
    // Estimates from the average item size how many of the oldest items to drop. With 100 items, a
    // limit of 1000 and a size of 4000, d = 100 - 25 + 1 = 76, leaving 24. Items differ in size,
    // so the loop encodes again and repeats if needed. The last item is kept even when it alone
    // exceeds the limit.
    size_t d =
        n -
        static_cast<size_t>(static_cast<double>(n) * static_cast<double>(limit) / static_cast<double>(s)) + 1;
    d = std::clamp(d, n / 10, n - 1);
    log.items.erase(log.items.begin(), log.items.begin() + static_cast<std::ptrdiff_t>(d));
    log.truncated = true;
  }
}

}  // namespace varnel::sessionimport
