#include "desktop/hooks.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "desktop/app.h"
#include "internal/base/file.h"
#include "internal/base/process.h"

namespace varnel::desktop {

namespace {

constexpr std::array<std::string_view, 10> kMenuCommands = {
    "palette", "new-session", "new-local-session", "toggle-sidebar", "shortcuts",
    "new-tab", "close-tab",   "reopen-tab",        "back",           "forward"};

struct CommandData {
  std::string command;
};
VARNEL_RECORD(CommandData, FIELD(command));

}  // namespace

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

Status RunCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Failf("no program to run");
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(15)));
  auto out = Run(ctx, {.argv = args});
  if (!out) return Fail(out.error());
  if (out->status.Ok()) return OkStatus();
  if (std::string text = TrimSpace(out->out + out->err); !text.empty()) return Fail(Error(text));
  return Fail(Error(out->status.String()));
}

CoreHooks MakeHooks(App& app) {
  CoreHooks h;
  h.awake = [&app](bool on) {
    if (!app.keeper) return;
    if (app.settings->Get().awake_off) {
      app.keeper->Off();
    } else {
      app.keeper->Set(on);
    }
  };
  h.open_browser = [&app](const std::string& address) -> Status {
    std::string file = profile::ProcessGetenv("VARNEL_DESKTOP_DEV_BROWSER");
    if (!file.empty() && !app.profile.name.empty()) {
      return WriteFileAtomic(file, address, {.mode = 0600});
    }
    return app.link->Send("open_url", {EncodeJson(shelllink::UrlData{address})});
  };
  h.run = RunCommand;
  h.dev_command = [&app](const std::string& command) {
    if (std::find(kMenuCommands.begin(), kMenuCommands.end(), command) == kMenuCommands.end()) {
      return;
    }
    (void)app.link->Send("command", {EncodeJson(CommandData{command})});
  };
  h.dev_capture = [&app](const Context& ctx, const std::string& path) -> Status {
    TRY(app.link->CallRaw(ctx, "capture", {EncodeJson(shelllink::PathData{path})}));
    return OkStatus();
  };
  return h;
}

}  // namespace varnel::desktop
