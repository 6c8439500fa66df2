// The core's runner: at most one at a time, for the account the settings
// show, run on a worker of its own. It starts when the computer is paired,
// stops within 10 s, and acts on the two ends of the runner that concern
// the person: the hub removed the computer, or another agent took its key.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/internal/settings/settings.h"
#include "desktop/runner_host.h"
#include "desktop/seams.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/runner/runner.h"

namespace varnel::desktop {

// The problems the person sees when the runner cannot run.
inline constexpr char kProblemNoKey[] =
    "This computer's key is missing. Sign in to Varnel again to connect it.";
inline constexpr char kProblemRemoved[] =
    "This computer was removed from Varnel. Sign in to connect it again.";
inline constexpr char kProblemOtherAgent[] =
    "Another Varnel agent connected with this computer's key, so this one paused. Stop the "
    "other one, then choose Resume.";

// How long a stop waits for the runner's worker.
inline constexpr Duration kRunnerStopWait = seconds(10);

class RunnerCore {
 public:
  // Uses the settings, the machine-token store, the version and the log of
  // `o`. `clock` bounds the wait of a stop. The host (which outlives this
  // object; may be empty) fills in its parts of every start and hears of
  // every change.
  explicit RunnerCore(const CoreOptions& o, RunnerHost* host = nullptr, const Clock& clock = RealClock());
  // Stops the runner (without a reason for the hub), then waits for the
  // host calls under way; later ones are dropped.
  ~RunnerCore();
  RunnerCore(const RunnerCore&) = delete;
  RunnerCore& operator=(const RunnerCore&) = delete;

  // Starts the runner when the settings are paired, after stopping the one
  // before. No lock is held across the keychain read or the stop, so a
  // Stop (a quit) never waits behind a start; when starts and stops
  // overlap, the last one called wins.
  void Start() VARNEL_EXCLUDES(start_mu_);
  // Cancels the runner and waits at most 10 s in all for its worker and
  // for a worker still busy after the runner ended on its own (removing the
  // token of a computer the hub removed); one that needs longer ends in the
  // background, holding only what it shares.
  void Stop() VARNEL_EXCLUDES(start_mu_);
  // Closes the hub socket with this reason ("quit", "update").
  void Leaving(std::string_view reason);
  // The running runner, if any, gets the new folder list, or picks its
  // frame renderer again.
  void SetFolders(std::vector<std::string> folders);
  void RendererChanged();
  // The person's Pause: the runner stops and every thread state is
  // forgotten. Resume clears the pause and the problem, then starts the
  // runner, or a pairing run when the computer is not paired.
  void Pause() VARNEL_EXCLUDES(start_mu_);
  void Resume() VARNEL_EXCLUDES(start_mu_);
  // Sets the problem the person sees ("" clears it); a problem is logged.
  void SetProblem(const std::string& text);
  // Forgets every thread's state (the shown account changed).
  void ForgetThreads();

  // What the status is made of, read at once.
  struct View {
    bool paused = false;
    bool connected = false;
    std::string problem;
    std::map<std::string, std::string> threads;
  };
  View view() const;

  // Runner workers of any RunnerCore that have not ended yet, also those a
  // stop let go: the program must not return from main while there are.
  static size_t Unended();

  bool Running() const;
  bool Paused() const;
  bool Connected() const;
  // Not paused, and some thread is working or waiting.
  bool Busy() const;
  // The problem the person must see, "" when none.
  std::string Problem() const;

  // The runner's callbacks.
  void OnState(const std::string& thread_id, const runner::State& state);
  void OnStop(const std::string& thread_id);
  void OnConnection(bool up);

 private:
  struct Run;
  struct Shared;

  runner::Options options(const settings::Settings& s, std::string token,
                          const std::shared_ptr<Run>& run) const;
  // Takes the current runner out, cancels it and waits for its worker (at
  // most until `ctx` ends). Called with no lock held.
  void stopCurrent(const Context& ctx);
  // The worker's life: Run, then the end's consequences.
  static void work(std::shared_ptr<Shared> sh, std::shared_ptr<Run> run);

  const Clock& clock_;
  const std::shared_ptr<Shared> sh_;
  // Orders starts and stops: each takes a new generation, and a start
  // installs its runner only while its generation is the newest. Held only
  // for moments, never across a keychain read, a runner call or a wait.
  Mutex start_mu_;
  uint64_t gen_ VARNEL_GUARDED_BY(start_mu_) = 0;
  Workers workers_;  // the runners' workers
};

}  // namespace varnel::desktop
