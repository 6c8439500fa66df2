// The back-ends' readers of a device's system log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devices/android_tools.h"
#include "internal/devices/exec.h"

namespace varnel::devices {

inline constexpr std::string_view kErrAppNotOnSimulator =
    "devices: that app is not on this simulator; name an app it has by its bundle id";

// An app's entry in `simctl listapps` output: found, with its executable's
// name when the entry gives a usable one.
struct appFound {
  std::string executable;
};
std::optional<appFound> appEntry(std::string_view listapps, std::string_view app);

// "subsystem == <app>", with " OR process == <executable>" when known.
Result<std::string> logPredicate(const Context& ctx, Exec& exec, const std::string& xcrun,
                                 const std::string& udid, const std::string& app);
// The simulator's last two minutes of log, of one app when given.
Result<std::string> iosLogs(const Context& ctx, Exec& exec, const std::string& xcrun, const std::string& udid,
                            const std::string& app);
// The emulator's log, the last `lines` lines, of one app's process when
// given.
Result<std::string> androidLogs(const Context& ctx, androidShell& a, const std::string& id,
                                const std::string& app, int lines);

}  // namespace varnel::devices
