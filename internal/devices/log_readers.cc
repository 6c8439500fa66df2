#include "internal/devices/log_readers.h"

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/text.h"

namespace varnel::devices {
namespace {

bool usableName(std::string_view n) {
  if (n.empty() || n.size() > 255) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '.' || c == '-' || c == '_';
  });
}

}  // namespace

std::optional<appFound> appEntry(std::string_view listapps, std::string_view app) {
  const std::string quoted = "\"" + std::string(app) + "\" =";
  const std::string bare = std::string(app) + " =";
  int depth = 0;
  bool inside = false;
  while (!listapps.empty()) {
    size_t nl = listapps.find('\n');
    std::string_view line = TrimSpace(listapps.substr(0, nl));
    listapps = nl == std::string_view::npos ? std::string_view() : listapps.substr(nl + 1);
    const int before = depth;
    depth += int(std::count(line.begin(), line.end(), '{')) - int(std::count(line.begin(), line.end(), '}'));
    if (!inside) {
      if (before == 1 && (line.starts_with(quoted) || line.starts_with(bare))) inside = true;
      continue;
    }
    if (before == 2 && line.starts_with("CFBundleExecutable = ")) {
      std::string_view name = line.substr(21);
      if (name.ends_with(";")) name.remove_suffix(1);
      if (name.starts_with("\"")) name.remove_prefix(1);
      if (name.ends_with("\"")) name.remove_suffix(1);
      if (usableName(name)) return appFound{.executable = std::string(name)};
      return appFound{};
    }
    if (depth <= 1) return appFound{};
  }
  if (inside) return appFound{};
  return std::nullopt;
}

Result<std::string> logPredicate(const Context& ctx, Exec& exec, const std::string& xcrun,
                                 const std::string& udid, const std::string& app) {
  CmdOutput o = exec.Output(ctx, std::nullopt, xcrun, {"simctl", "listapps", udid});
  std::optional<appFound> e = o.status ? appEntry(o.out, app) : std::nullopt;
  if (!e) return Fail(Error(std::string(kErrAppNotOnSimulator)));
  std::string p = "subsystem == " + Quote(app);
  if (!e->executable.empty()) p += " OR process == " + Quote(e->executable);
  return p;
}

Result<std::string> iosLogs(const Context& ctx, Exec& exec, const std::string& xcrun, const std::string& udid,
                            const std::string& app) {
  std::vector<std::string> args = {"simctl", "spawn", udid,      "log",    "show",
                                   "--last", "2m",    "--style", "compact"};
  if (!app.empty()) {
    args.push_back("--predicate");
    args.push_back(TRY(logPredicate(ctx, exec, xcrun, udid, app)));
  }
  CmdOutput o = exec.Output(ctx, std::nullopt, xcrun, args);
  if (!o.status) return Fail(o.status.error());
  return o.out;
}

Result<std::string> androidLogs(const Context& ctx, androidShell& a, const std::string& id,
                                const std::string& app, int lines) {
  std::string s = TRY(a.serial(ctx, id));
  std::vector<std::string> args = {"-s", s, "logcat", "-d", "-t", std::to_string(lines)};
  if (!app.empty()) {
    CmdOutput pid = a.shell(ctx, s, {"pidof", "-s", app});
    std::string_view p = TrimSpace(pid.out);
    if (!pid.status || p.empty() ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Failf("devices: {} is not running; open it with device_launch first", app);
    }
    args.push_back("--pid=" + std::string(p));
  }
  CmdOutput o = a.adb(ctx, args);
  if (!o.status) return Fail(o.status.error());
  return o.out;
}

}  // namespace varnel::devices
