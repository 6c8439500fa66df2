// The steps of the start-up that stand on their own: the log, the folder
// lock, the check for an older app on the window port, the computer's name
// and the development file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/seams.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace varnel::desktop {

// How long a second core tries for the folder lock before it leaves.
inline constexpr Duration kLockDeadline = seconds(20);
inline constexpr Duration kLockRetry = milliseconds(50);

// The core's log: standard error and <dir>/varnel.log (moved to
// varnel.log.old first when past 5 MiB); standard error alone when the
// file cannot be opened.
std::shared_ptr<Logger> OpenLog(const std::string& dir);

// Takes the exclusive lock on <dir>/core.lock, trying every 50 ms until
// `deadline` has passed. The returned function releases it (by closing the
// file). The file is never removed and holds nothing.
using Unlock = std::function<void()>;
Result<Unlock> LockFolder(Duration deadline, const std::string& dir, const Clock& clock = RealClock());

// True when the window port is served by an older Varnel app: its local API
// refuses a request without the window secret with the window's own words.
bool FirstAppRuns(int port);

// Removes the temporary files that a core killed between writing and
// renaming left in the profile folder (".settings-*", ".core-*",
// ".sessions-*"). Only with the folder lock held: no other core writes
// there then.
void RemoveStaleTemps(const std::string& dir, Logger& log);

// How long the start-up's background workers have to end at shutdown
// before the folder lock is released.
inline constexpr Duration kBackgroundEnd = seconds(2);

// The computer's name for people: what scutil calls it, else the host name.
std::string ComputerName();

// Where a sharing switch lasts: nothing (memory only) for a development
// profile, else the login-keychain item of service "<service> <what>" and
// `account`.
SwitchStore SwitchStoreFor(bool dev_profile, const std::string& service, std::string_view what,
                           std::string_view account);

// In development mode (VARNEL_DESKTOP_DEV_FILE set) writes the window's
// cookie name, origin and secret to that file; a failure is only logged.
void WriteDevFile(Core& core, Logger& log);

}  // namespace varnel::desktop
