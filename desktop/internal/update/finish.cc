// The finishing helper's work, in the old bundle's copy of the core after
// the installing core quit: wait for the old processes, start the new app,
// wait for its marker, and put the old bundle back when it never comes.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include "desktop/internal/update/install.h"
#include "internal/base/text.h"

namespace varnel::desktop::update {
namespace fs = std::filesystem;
namespace {

// The two waits apply when FinishOptions gives zero or less; the two steps are how often Finish
// looks again.
constexpr Duration kOldWait = seconds(30);
constexpr Duration kOldStep = milliseconds(100);
constexpr Duration kMarkerWait = seconds(60);
constexpr Duration kMarkerStep = milliseconds(50);

// Signal 0 delivers nothing and only asks whether the process exists. EPERM means it does but
// belongs to someone else, so it counts as alive. Ids of 0 and below are refused first, because
// kill reads them as process groups.
bool alive(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Polls until the marker exists, the process ends, the wait runs out or ctx is done. The marker is
// looked at first, so an app found both marked and ended counts as started.
Status waitStarted(const Context& ctx, const std::string& marker, const Started& s, Duration wait) {
  const MonoTime deadline = RealClock().Now() + wait;
  for (;;) {
    if (exists(marker)) return OkStatus();
    // An end without a marker is a failure even with exit status 0: that gives "it exited: it
    // quit", while status 3 gives "it exited: exit status 3".
    if (auto end = s.EndNow()) {
      if (*end) return Failf("it exited: it quit");
      return Fail(Wrap(end->error(), "it exited"));
    }
    if (RealClock().Now() >= deadline) return Failf("it did not start in time");
    if (!RealClock().Sleep(ctx, kMarkerStep)) return Fail(ctx.Err().error());
  }
}

// "/Applications/Varnel.app" gives "Varnel"; a name without ".app" is kept whole.
std::string stem(const std::string& bundle) {
  std::string name = fs::path(bundle).filename().string();
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

// Returns OK only once the marker was seen. After a rollback it still returns the new app's
// failure, even though the old app is back.
Status Finish(const Context& ctx, const Handoff& h, const FinishOptions& o) {
  const auto log = [&](const std::string& line) {
    if (o.log) o.log(line);
  };
  const auto is_alive = o.alive ? o.alive : alive;
  const StartFunc start = o.start ? o.start : Start;
  const Duration marker_wait = o.marker_wait > Duration::zero() ? o.marker_wait : kMarkerWait;
  const Duration old_wait = o.old_wait > Duration::zero() ? o.old_wait : kOldWait;

  // One deadline serves every id; what is still alive then does not stop
  // the update.
  const MonoTime deadline = RealClock().Now() + old_wait;
  std::vector<int64_t> pids = {h.old_pid};
  pids.insert(pids.end(), h.wait_pids.begin(), h.wait_pids.end());
  for (int64_t pid : pids) {
    if (pid <= 0) continue;
    while (is_alive(pid) && RealClock().Now() < deadline) {
      if (!RealClock().Sleep(ctx, kOldStep)) break;
    }
  }

  // An inherited marker variable is dropped from both environments. Only the new app gets this
  // handoff's marker; the old one, if restarted, is given none.
  std::vector<std::string> env = WithoutMarker(h.env);
  std::vector<std::string> new_env = env;
  new_env.push_back(std::string(kMarkerVar) + "=" + h.marker);
  const std::string program = (fs::path(h.app) / "Contents" / "MacOS" / h.program).string();

  Status outcome = OkStatus();
  auto started = start(program, h.args, new_env);
  if (!started) {
    outcome = Fail(started.error());
  } else {
    outcome = waitStarted(ctx, h.marker, *started, marker_wait);
    // Its whole group goes, so no child of it lives on beside the old app.
    if (!outcome && started->kill) started->kill();
  }

  if (!outcome) {
    const Error& err = outcome.error();
    log("update: the new app did not start (" + err.message() + "); putting the old one back");
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The name sits in the same folder, so the rename stays on one file system, and the nanosecond
    // count keeps it apart from earlier leftovers.
    const std::string aside =
        (fs::path(h.app).parent_path() / fmt::format(".{}-failed-{}.app", stem(h.app), n)).string();
    // The new bundle has to leave first: rename cannot put a directory over one that is not empty.
    if (::rename(h.app.c_str(), aside.c_str()) != 0) {
      return Fail(Error::WithCause(fmt::format("{}; and the new app could not be moved aside: {}",
                                               err.message(), std::strerror(errno)),
                                   err));
    }
    if (::rename(h.old.c_str(), h.app.c_str()) != 0) {
      return Fail(Error::WithCause(
          fmt::format("{}; and the old app could not be put back: {}", err.message(), std::strerror(errno)),
          err));
    }
    // From here the rollback has succeeded, so a failed clean-up is ignored and a failed restart
    // is only logged.
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (auto again = start(program, h.args, env); !again) {
      log("update: the old app could not be started again: " + again.error().message());
    }
    return outcome;
  }

  (void)::unlink(h.marker.c_str());
  // The new app already runs, so trouble deleting the old bundle is logged and does not fail the
  // update.
  std::error_code ec;
  fs::remove_all(h.old, ec);
  if (ec) log("update: the old app could not be removed: " + ec.message());
  log("update: Varnel " + h.version + " started; the old app is removed");
  return OkStatus();
}

}  // namespace varnel::desktop::update
