// The hooks the app hands the core object: closures over the app, the
// settings and the profile, so that the core knows nothing of the shell,
// the keep-awake hold or the person's browser. Each reads the settings
// afresh at every call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::runner {
struct Options;
}
namespace varnel::net {
class Router;
}

namespace varnel::desktop {

class App;

struct CoreHooks {
  // Holds the computer awake while a thread works (unless awake_off).
  std::function<void(bool on)> awake;
  // Opens a page in the person's own browser.
  std::function<Status(const std::string& address)> open_browser;
  // Runs a program for Open with; the first argument is the program.
  std::function<Status(const std::vector<std::string>& args)> run;
  // Development routes: a menu command for the shell, and a capture.
  std::function<void(const std::string& command)> dev_command;
  std::function<Status(const Context& ctx, const std::string& path)> dev_capture;
  // Adds the desktop's parts to the options of every runner start, after
  // the core filled them.
  std::function<void(runner::Options& o)> runner;
  // Adds the browser, device and remote-desktop routes to the local API's
  // router, once, when the core is built.
  std::function<void(net::Router& router)> routes;
};

// `computer` is this computer's name, for the device host.
CoreHooks MakeHooks(App& app, std::string computer = "");

// Runs the program under a 15 s limit; a failure is the program's own
// output, trimmed, when it printed any, else the run's error.
Status RunCommand(const std::vector<std::string>& args);

}  // namespace varnel::desktop
