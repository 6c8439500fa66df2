// The core's one status, from which the shell's status line and badge,
// sessions.json, the keep-awake hold and the local API are made; and the
// texts of the core's own notifications of thread states.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/internal/shelllink/records.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace varnel::desktop::core {

using Status = shelllink::CoreStatus;

// What the status is made of, as the core holds it.
struct StatusInput {
  bool pairing_now = false;  // a pairing is under way
  bool paused = false;
  bool paired = false;  // the settings hold the hub, the machine and the person
  bool connected = false;
  std::string problem;  // "" when nothing went wrong
  std::string hub;      // the settings' hub address
  // Thread id -> last state word of every thread neither idle nor failed.
  const std::map<std::string, std::string>* threads = nullptr;
};

// The phase, the line for people, the counts and the badge.
Status MakeStatus(const StatusInput& in);
// "" while paused or with no waiting thread; "99+" from 100 on.
std::string Badge(bool paused, int64_t waiting);
// Not paused, and some thread works or waits.
bool Busy(const Status& st);

// The body of the core's notification when a thread moves from `previous`
// ("" for a thread the core has no entry for) to the state `word`; "" for
// no notification.
std::string NotificationBody(std::string_view previous, std::string_view word, bool quiet,
                             std::string_view text);
// The trimmed text up to its first line feed, or "no reason was given.".
std::string FirstLine(std::string_view text);

// sessions.json in the profile folder: how many sessions work and wait in
// this core, for the app's other processes. Rewritten at every status
// change; once removed, nothing brings it back.
class SessionsFile {
 public:
  SessionsFile(std::string dir, std::shared_ptr<Logger> log);
  // Best effort: a failure is logged and goes no further.
  void Write(const Status& st);
  // For good: later writes do nothing.
  void Remove();
  // The file's exact text for a status.
  static std::string Text(const Status& st, int64_t pid);

 private:
  const std::string path_;
  const std::shared_ptr<Logger> log_;
  // Held across the whole write, so the last status given is the last one
  // written and nothing is written after the removal.
  Mutex mu_;
  bool gone_ VARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace varnel::desktop::core
