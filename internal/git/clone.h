// Every clone the runner makes: without file contents first and a full
// clone when the server refuses that, watched for lack of progress, its
// progress said as short texts at most once every 3 s, a clone whose
// download finished but whose checkout did not kept to be finished later,
// and its failures worded for a person.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/git/discover_clones.h"

namespace varnel::git {

// Where progress texts go; may be empty.
using SayFunc = std::function<void(const std::string&)>;

// The clone's cause when the watchdog stopped it.
extern const Error kErrNoProgress;  // "the clone made no progress"

// The marker of a half-done clone, inside its .git folder.
inline constexpr std::string_view kPartialMarker = "varnel-partial-clone";

struct CloneOptions {
  EnvList env;                   // empty: the process's own
  const Clock* clock = nullptr;  // the watchdog's and the texts' clock; null: the real one
  Duration tick = seconds(15);   // how often the pack folder is looked at
  Duration idle = seconds(300);  // no progress for this long stops the clone
  Duration every = seconds(3);   // the least time between two progress texts
  Duration grace = seconds(5);   // between SIGTERM and the kill
};

// Clones `address` into `target`; the error is worded for people. The
// caller limits the context.
Status gitCloneSaying(const Context& ctx, const CloneOptions& opts, const suggest::Repository& repo,
                      const std::string& address, const std::string& target, const SayFunc& say);
// Finishes the checkout of a half-done clone.
Status resumeClone(const Context& ctx, const CloneOptions& opts, const suggest::Repository& repo,
                   const std::string& folder, const SayFunc& say);

bool isPartialClone(const std::string& folder);
Status markPartialClone(const std::string& folder);

// git's standard error of a clone: keeps the last 20 non-blank lines and
// says the progress lines it recognises, at most once every `every`.
class ProgressWriter {
 public:
  ProgressWriter(std::string name, SayFunc say, Duration every, const Clock& clock,
                 std::function<void()> touched);
  void write(std::string_view bytes);
  // The kept lines that are not progress lines, then the unfinished one;
  // all kept lines when each is a progress line.
  std::string tail();

 private:
  const std::string name_;
  const SayFunc say_;
  const Duration every_;
  const Clock& clock_;
  const std::function<void()> touched_;
  Mutex mu_;
  std::string part_ VARNEL_GUARDED_BY(mu_);
  std::optional<MonoTime> last_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> lines_ VARNEL_GUARDED_BY(mu_);
};

struct Watched {
  std::string tail;
  Status err;
};
// What a watched run does: a clone, or the checkout that ends a kept
// partial clone, which fetches the blobs it lacks from the clone's origin.
enum class WatchedStep { kClone, kFinish };
// Runs git with `args` in `dir` ("" for none) under the watchdog over the
// pack folder of `watch`.
Watched runWatched(const Context& ctx, const CloneOptions& opts, const std::string& dir,
                   const std::string& watch, const std::string& name, const SayFunc& say,
                   const std::vector<std::string>& args, WatchedStep step = WatchedStep::kClone);

// Smaller steps, open for tests.
struct PackSignature {
  int64_t entries = 0;
  int64_t bytes = 0;
  friend bool operator==(const PackSignature&, const PackSignature&) = default;
};
PackSignature packSignature(const std::string& folder);
std::optional<std::string> cloneProgress(std::string_view line, std::string_view name);
bool filterRefused(std::string_view output);
bool authFailed(std::string_view output);
std::string idleWords(Duration d);
bool gitOnPath(const EnvList& env);

}  // namespace varnel::git
