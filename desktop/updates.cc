/*
 * Joins the update and release libraries to the app: the marker, the version texts and the helper
 * run that finishes a bundle swap.
 */
#include "desktop/updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "desktop/internal/release/release.h"
#include "internal/base/env.h"
#include "internal/base/log.h"

namespace varnel::desktop {

namespace {

constexpr Duration kHelperLimit = seconds(180);

}  // namespace

std::string TakeMarker() { return update::TakeMarker().path; }

bool IsReleaseVersion(std::string_view version) { return release::Valid(version); }

std::string AboutText(std::string_view version) {
  std::string about = "Development build";
  if (release::Valid(version)) {
    // For "1.2.3+45" plus is 5, so the text after it, "45", goes in parentheses: "Version 1.2.3
    // (45)".
    size_t plus = version.find('+');
    about = "Version " + release::Core(version);
    if (plus != std::string_view::npos) about += " (" + std::string(version.substr(plus + 1)) + ")";
  }
  return about + "\n" + std::string(kTagline);
}

int FinishUpdate(const std::string& handoff_file) {
  auto handoff = update::ReadHandoff(handoff_file);
  if (!handoff) {
    std::fprintf(stderr, "Varnel could not start: %s\n", handoff.error().message().c_str());
    return 1;
  }
  // The environment is this helper's own, taken now, in place of whatever the handoff held.
  handoff->env = Environ();
  // The helper's lines go into the app's log as information lines with
  // its process id; without a log file it writes nothing.
  std::shared_ptr<Logger> log;
  if (!handoff->log_path.empty()) {
    // Tries the file first because Logger::Open falls back to standard error when it cannot open
    // it, and the helper should then stay silent.
    const int fd = ::open(handoff->log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      log = Logger::Open(handoff->log_path);
    }
  }
  const int64_t pid = ::getpid();
  update::FinishOptions o;
  // Holds log by reference, which works because log outlives the Finish call below.
  if (log) o.log = [&log, pid](const std::string& line) { log->Info(line, {{"pid", pid}}); };
  ScopedContext ctx(WithTimeout(Context::Background(), kHelperLimit));
  Status st = update::Finish(ctx, *handoff, o);
  return st ? 0 : 1;
}

}  // namespace varnel::desktop
