// The machine's terminals, a repository's setup actions and the small file
// tools of a session folder, as the runner's dispatch and the turn engine
// use them; the machine module makes the real ones.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/host/wire.h"

namespace varnel::runner {

// The machine's terminals.
class Terminals {
 public:
  virtual ~Terminals() = default;
  // Typed input, a new size or a close for the terminal `key`.
  virtual void input(const std::string& key, const TerminalInput& in) = 0;
  // Closes the process of every terminal for which `drop` (key, folder)
  // holds.
  virtual void closeWhere(
      const std::function<bool(const std::string& key, const std::string& folder)>& drop) = 0;
  virtual void closeAll() = 0;
  // Closes the thread's session terminals and forgets what they kept.
  virtual void closeThread(const std::string& thread_id) {
    closeWhere([&](const std::string& key, const std::string&) {
      return key == thread_id || key.starts_with(thread_id + "#");
    });
  }
  // Opens the terminal `key` in `folder` (100 x 30 when a size is 0), or
  // rejoins and resizes the live one. Unset: no terminal can start.
  virtual Result<link::TerminalOpened> open(const std::string& key, const std::string& folder, int cols,
                                            int rows) {
    (void)key, (void)folder, (void)cols, (void)rows;
    return Failf("this build of Varnel has no terminals");
  }
  // The command the live terminal `key` runs now, one line; "" when it is
  // idle or not open.
  virtual std::string running(const std::string& key) {
    (void)key;
    return "";
  }
  // True while a terminal of the thread (one of its session terminals,
  // keyed by its thread id) is open and its shell has not ended.
  virtual bool openFor(const std::string& thread_id) {
    (void)thread_id;
    return false;
  }
};

// A repository's setup actions that run when a worktree is made. Unset:
// none run.
class SetupActions {
 public:
  virtual ~SetupActions() = default;
  // Starts those that run on creation and returns once the ones to be
  // waited for have run or ctx ended.
  virtual void onCreate(const Context& ctx, const std::string& thread_id, const std::string& dir) = 0;
  // A project start's actions (the start's `actions`, in the hub's form):
  // by default the same as onCreate.
  virtual void setup(const Context& ctx, const std::string& thread_id, const std::string& dir,
                     const RawJson& actions) {
    (void)actions;
    onCreate(ctx, thread_id, dir);
  }
};

// The machine's small file tools for a session folder: the plan writer
// (gives the plan's path relative to the folder) and the file writer (a
// refusal Response in `error` form when it will not save).
struct FileTools {
  std::function<Result<std::string>(const std::string& folder, const RawJson& plan)> savePlan;
  std::function<std::expected<link::Saved, Response>(const std::string& folder, const RawJson& write)>
      saveFile;
};

}  // namespace varnel::runner
