// The keep-awake keeper: holds the computer awake while agents work and lets
// go a grace period after the last request ends. A hold is a child process
// (caffeinate on macOS) that also ends by itself when the core's process
// ends, so a crashed core never keeps the computer awake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace varnel::desktop::awake {

// Ends a hold.
using StopFunc = std::function<void()>;
// Starts a hold.
using StartFunc = std::function<Result<StopFunc>()>;

// How long a hold outlives the last request, as the app makes the keeper.
inline constexpr Duration kGrace = seconds(60);
// The macOS tool that holds the computer awake.
inline constexpr const char* kCaffeinate = "/usr/bin/caffeinate";

// Thread-safe: any worker may call Set, Off and Close. Every operation and
// the scheduled release run under one lock, and a release runs only when no
// later call overtook it (a generation counter tells).
class Keeper {
 public:
  Keeper(StartFunc start, Duration grace, std::shared_ptr<Logger> log, const Clock& clock = RealClock());
  // Closes the keeper: any hold ends.
  ~Keeper();

  // on: asks for the hold (one hold however often asked). !on: lets it go
  // `grace` after the first such call; a later Set(true) within the grace
  // keeps the same hold.
  void Set(bool on);
  // Lets go at once.
  void Off();
  // Lets go at once and refuses every later hold.
  void Close();

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The start the app gives the keeper: a hold of `program -i -w <our pid>`,
// which keeps the computer from idle sleep and ends when this process ends.
// The program is a setting so that tests can point it at a stand-in.
StartFunc StartBlock(std::string program = kCaffeinate);

// Starts `command` as a hold; a start failure is returned. The stop function
// kills the process and waits for it.
Result<StopFunc> Hold(std::vector<std::string> command);

}  // namespace varnel::desktop::awake
