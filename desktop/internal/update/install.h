// Installing a checked download: unpack it beside the running bundle, let
// the app check it, swap the two bundles and hand the rest to the finishing
// helper, which is the old bundle's copy of the core started in a session
// of its own. The helper waits for the old processes, starts the new app
// and waits for its marker; on failure it puts the old bundle back and
// starts it again. The Windows path (a carried installer script) is kept
// beside it and never taken on macOS.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop::update {

// The variable that carries the marker path to the new app.
inline constexpr char kMarkerVar[] = "VARNEL_UPDATE_MARKER";
// The helper mode's first argument.
inline constexpr char kFinishFlag[] = "--varnel-finish-update";

// What the installing core tells the finishing helper (handoff.json).
struct Handoff {
  int64_t old_pid = 0;
  std::vector<int64_t> wait_pids;  // the shell's process
  std::string app;                 // the bundle's path, where the new bundle lies
  std::string old;                 // where the old bundle was moved
  std::string program;             // in Contents/MacOS of the bundle
  std::string helper;              // the helper's path relative to the old bundle
  std::vector<std::string> args;
  std::string marker;
  std::string version;
  std::string log_path;
  // The environment for the started program; never written to the file.
  std::vector<std::string> env;

  std::string HelperPath() const;
};
VARNEL_RECORD(Handoff, FIELD(old_pid), FIELD_OMIT(wait_pids), FIELD(app), FIELD(old), FIELD(program),
              FIELD_OMIT(helper), FIELD(args), FIELD(marker), FIELD(version), FIELD_OMIT(log_path));

// The new core's view of the marker.
struct Marker {
  std::string path;
  // This core was started by a finishing helper.
  bool Asked() const { return !path.empty(); }
  // Writes the version as the file's whole content (0600); failures are
  // ignored.
  void Write(std::string_view version) const;
};

// The value of VARNEL_UPDATE_MARKER, removed from the process's
// environment so no program the core starts sees it.
Marker TakeMarker();

// The programs that check and restamp a new bundle.
struct SignTools {
  std::string codesign = "/usr/bin/codesign";
  std::string plutil = "/usr/bin/plutil";
};

// Unpacks a zip into `dest`: nothing is written outside it, also not
// through a link that an earlier entry made.
Status Unzip(const std::string& zip, const std::string& dest);
// Unpacks the download into a new ".Varnel-update-" folder beside the
// bundle and gives the one app in it.
Result<std::string> Stage(const std::string& download, const std::string& bundle);
// Moves the running bundle aside as ".<name>-old-<n>.app" and the staged
// app into its place; gives where the old bundle now lies.
Result<std::string> Swap(const std::string& staged, const std::string& bundle);

// The profile a new app is prepared for.
struct PrepareFor {
  std::string name;    // "" for the default profile
  std::string app_id;  // the profile's app identifier
  std::string title;
  std::string running_id;  // the running app's bundle identifier; "" when unknown
  SignTools tools;
};
// Checks the staged app's signature as it came, restamps it for a named
// profile, compares its identifier with the running app's and checks the
// signature of what will run.
Status Prepare(const std::string& staged, const PrepareFor& p);
Status Restamp(const std::string& bundle, const std::string& id, const std::string& name,
               const SignTools& tools = {});
Status CheckSignature(const std::string& bundle, const SignTools& tools = {});

// handoff.json in `dir` (0700), mode 0600; the path also when writing
// failed.
std::pair<std::string, Status> WriteHandoff(const std::string& dir, const Handoff& h);
// Reads and removes the file (also when it does not decode).
Result<Handoff> ReadHandoff(const std::string& path);
// Writes the handoff and starts the helper in a session of its own, let go.
Status StartHelper(const std::string& dir, const Handoff& h);

// A started program: `ended` is readable once it ended (its error, or ok
// for a clean exit); `kill` ends it and its whole group.
struct Started {
  struct End;
  std::shared_ptr<End> ended;
  std::function<void()> kill;
  // Waits for the end until ctx ends; nullopt when ctx ended first.
  std::optional<Status> WaitEnd(const Context& ctx) const;
  // The end, when it came.
  std::optional<Status> EndNow() const;
};
using StartFunc = std::function<Result<Started>(
    const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)>;
// Runs the program with exactly `env`, in a session of its own, with no
// standard input or output.
Result<Started> Start(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);

struct FinishOptions {
  StartFunc start;                         // Start when empty
  Duration marker_wait{};                  // 60 s when zero or less
  Duration old_wait{};                     // 30 s when zero or less
  std::function<bool(int64_t pid)> alive;  // signal 0 when empty
  std::function<void(const std::string&)> log;
};
// The helper's work after the old app quit.
Status Finish(const Context& ctx, const Handoff& h, const FinishOptions& o = {});

// The environment less every marker entry.
std::vector<std::string> WithoutMarker(std::vector<std::string> env);

// ---- Windows, carried and never taken on macOS ----

struct WindowsJob {
  std::string Script;
  std::string Installer;
  std::string SHA256;
  std::string InstallDir;
  std::vector<int64_t> PIDs;
  std::string Log;
  // The script's command line for powershell.exe.
  std::vector<std::string> Args() const;
};
// The install folder of a program path ("Varnel.exe", or
// "resources\varnel-core.exe" under it).
std::optional<std::string> WindowsDir(const std::string& program);
// Writes the script as varnel-update.ps1 in `dir` and starts powershell.exe
// with it in a session of its own, let go.
Status StartWindowsHelper(WindowsJob job, const std::string& log, const std::string& dir);
// The carried installer script.
extern const char kWindowsScript[];

}  // namespace varnel::desktop::update
