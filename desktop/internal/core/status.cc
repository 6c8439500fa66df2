/*
 * Turns the core's raw state into what the person sees: the status line, the badge and the texts
 * of notifications. These are plain functions of their input, while SessionsFile writes the same
 * counts to disk for others to read, under a lock and until it is removed.
 */
#include "desktop/internal/core/status.h"

#include <unistd.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace varnel::desktop::core {

namespace {

constexpr char kLinePairing[] = "Connecting this computer\u2026";
constexpr char kLinePaused[] = "Paused";
constexpr char kLineSignIn[] = "Sign in to Varnel to connect this computer";
constexpr char kLineConnected[] = "Connected";
constexpr char kLineConnecting[] = "Not connected. Trying again\u2026";
constexpr char kWaitingBody[] = "Waiting for your answer.";
constexpr char kFinishedBody[] = "Finished.";
constexpr char kFailedBody[] = "Failed: ";
constexpr char kNoReason[] = "no reason was given.";

// The member names are the keys in sessions.json, so its readers depend on them.
struct SessionsRecord {
  int64_t working = 0;
  int64_t waiting = 0;
  bool busy = false;
  int64_t pid = 0;
};
VARNEL_RECORD(SessionsRecord, FIELD(working), FIELD(waiting), FIELD(busy), FIELD(pid));

}  // namespace

Status MakeStatus(const StatusInput& in) {
  Status st;
  if (in.threads) {
    for (const auto& [id, word] : *in.threads) {
      // Other words, such as "idle", add to neither count.
      if (word == "working") ++st.working;
      if (word == "waiting") ++st.waiting;
    }
  }
  st.paused = in.paused;
  st.hub = in.hub;
  const auto phase = [&st](const char* word, const char* line) {
    st.phase = word;
    st.line = line;
  };
  // The first that holds wins, so a paused computer reads "Paused" even when it is not paired or
  // still connected.
  if (in.pairing_now) {
    phase("pairing", kLinePairing);
  } else if (in.paused) {
    phase("paused", kLinePaused);
  } else if (!in.paired) {
    phase("sign_in", kLineSignIn);
  } else if (in.connected) {
    phase("connected", kLineConnected);
  } else {
    phase("connecting", kLineConnecting);
  }
  // A known problem is more use than the general line, but must not hide that the connection
  // works.
  if (!in.problem.empty() && st.phase != "connected") st.line = in.problem;
  if (st.phase == "connected") {
    // Two working and one waiting give "Connected · 2 working · 1 waiting". A count of zero is
    // left out.
    if (st.working > 0) st.line += fmt::format(" \u00b7 {} working", st.working);
    if (st.waiting > 0) st.line += fmt::format(" \u00b7 {} waiting", st.waiting);
  }
  st.badge = Badge(st.paused, st.waiting);
  return st;
}

std::string Badge(bool paused, int64_t waiting) {
  if (paused || waiting <= 0) return "";
  // 99 is still written out, 100 becomes "99+".
  if (waiting >= 100) return "99+";
  return std::to_string(waiting);
}

bool Busy(const Status& st) { return !st.paused && st.working + st.waiting > 0; }

std::string NotificationBody(std::string_view previous, std::string_view word, bool quiet,
                             std::string_view text) {
  // Told only on entering the state, so a repeated "waiting" does not notify again.
  if (word == "waiting") return previous != "waiting" ? kWaitingBody : "";
  if (word == "idle") {
    // Only a session that was seen active can finish, and quiet silences this text alone.
    return (previous == "working" || previous == "waiting") && !quiet ? kFinishedBody : "";
  }
  if (word == "failed") return kFailedBody + FirstLine(text);
  return "";
}

std::string FirstLine(std::string_view text) {
  // Trimmed first, so leading blank lines do not count as the first line.
  std::string_view s = TrimSpace(text);
  s = s.substr(0, s.find('\n'));
  if (s.empty()) return kNoReason;
  return std::string(s);
}

SessionsFile::SessionsFile(std::string dir, std::shared_ptr<Logger> log)
    : path_(std::move(dir) + "/sessions.json"), log_(std::move(log)) {}

std::string SessionsFile::Text(const Status& st, int64_t pid) {
  return EncodeJson(SessionsRecord{
      .working = st.working, .waiting = st.waiting, .busy = st.working + st.waiting > 0, .pid = pid});
}

void SessionsFile::Write(const Status& st) {
  MutexLock lock(mu_);
  // A late write after Remove would bring the file back.
  if (gone_) return;
  if (auto done = WriteFileAtomic(path_, Text(st, getpid()),
                                  WriteOptions{.mode = 0600, .temp_suffix = ".json", .flush = Flush::kNone});
      !done) {
    // A failed write is only logged, and the next status tries again.
    log_->Warn("desktop: sessions.json not written", {{"err", done.error()}});
  }
}

void SessionsFile::Remove() {
  MutexLock lock(mu_);
  // Set under the same lock as Write, so no write can slip in after the removal.
  gone_ = true;
  std::remove(path_.c_str());
}

}  // namespace varnel::desktop::core
