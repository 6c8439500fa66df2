// The machine's terminals: up to nine per agent session (keys from
// link::TerminalKey) and machine shells ("shell:<id>"). Each is one login
// shell, or one project action's command, in a pseudo-terminal. The output
// is kept in a bounded scrollback and streamed to the hub in
// "terminal_output" frames with absolute offsets; keystrokes, sizes and
// closes come from the hub's "terminal" frames.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/base/workers.h"
#include "internal/link/actions.h"
#include "internal/link/frame.h"
#include "internal/link/records.h"
#include "internal/link/secrets.h"
#include "internal/terminal/pty.h"
#include "internal/terminal/records.h"
#include "internal/terminal/scrollback.h"

namespace varnel::terminal {

inline constexpr std::string_view kShellPrefix = "shell:";
inline constexpr std::string_view kTerminalBusy =
    "The terminal is busy running something. Stop it there (Ctrl-C) or wait for it, then try again.";
inline constexpr std::string_view kRequestUnread = "The request could not be read.";
inline constexpr std::string_view kFolderNotAllowed =
    "This folder is not one Varnel may use on this machine.";
inline constexpr std::string_view kShuttingDown = "Varnel is stopping on this machine.";

// What the terminals need of the runner. Every call is made without the
// terminals' own lock held.
class Host {
 public:
  virtual ~Host() = default;
  // Writes a frame straight to the open hub socket (within 10 s); dropped
  // when there is none.
  virtual void sendNow(const link::Frame& frame) = 0;
  // Queues a frame on the outbox, so it waits while the machine is offline.
  virtual void emit(const link::Frame& frame) = 0;
  // The environment for child programs; empty means the process's own.
  virtual EnvList env() = 0;
  // The secrets of the thread's session context.
  virtual link::Secrets secrets(const std::string& thread_id) = 0;
  // The real path of `folder` when Varnel may use it.
  virtual std::optional<std::string> allowed(const std::string& folder) = 0;
  // A progress event of the thread.
  virtual void progress(const std::string& thread_id, const std::string& text) = 0;
  // The repositories of the thread's project session by name (the state
  // file's `repos`), or nothing when the thread has no project record.
  virtual std::optional<std::map<std::string, std::string>> repos(const std::string& thread_id) = 0;
};

// One terminal.
struct Shell {
  static constexpr size_t kInputChunks = 1024;

  std::string id;   // the terminal key
  std::string dir;  // the folder it was opened in; never follows a cd
  std::shared_ptr<PtyProcess> proc;
  Queue<std::string> in{kInputChunks};
  Latch done;  // closed once the reader has finished: the terminal ended
  bool action = false;
  std::string command;  // the action's command
  // The hidden-input watcher was started (machine shells only).
  std::atomic<bool> watched{false};
  Mutex mu;
  Scrollback sb VARNEL_GUARDED_BY(mu);

  std::int64_t record(std::string_view bytes) VARNEL_EXCLUDES(mu);
  TerminalOpened snapshot() VARNEL_EXCLUDES(mu);
  std::int64_t end() VARNEL_EXCLUDES(mu);
  bool live() const { return !done.Closed(); }
};

// Starts a process in a pseudo-terminal (a stand-in in tests).
struct Starters {
  std::function<Result<std::shared_ptr<PtyProcess>>(const PtyStart&)> shell = StartShell;
  std::function<Result<std::shared_ptr<PtyProcess>>(const PtyStart&, const std::string&)> command =
      StartCommand;
};

struct TerminalsOptions {
  std::shared_ptr<Host> host;
  const Clock* clock = nullptr;  // the real clock when null
  std::string ps = "ps";
  std::string home;  // the user's home folder; HomeDir() when empty
  Starters start;
};

// The sentence for a terminal that could not start.
std::string StartError(const Error& err);

class Terminals {
 public:
  // How often a machine shell's hidden-input state is read.
  static constexpr Duration kHiddenEvery = milliseconds(100);
  // How long an ended action's reader may take once its process exited.
  static constexpr Duration kReaderGrace = seconds(2);

  explicit Terminals(TerminalsOptions options);
  // Closes every terminal and waits for their tasks.
  ~Terminals();
  // The same, for an owner that goes before this object does.
  void end();
  // Closes every terminal and starts none from now on, so work that would
  // open the next one (a setup's next action) ends too.
  void shutdown();
  Terminals(const Terminals&) = delete;
  Terminals& operator=(const Terminals&) = delete;

  // Rejoins the live terminal under the key (resized) or starts a login
  // shell; a size of 0 is 100 by 30.
  Result<TerminalOpened> open(const std::string& key, const std::string& dir, int cols, int rows);
  // One "terminal" frame: input, resize or close; nothing for a key without
  // a live terminal.
  void input(const std::string& key, const link::TerminalInput& in);
  // Closes the thread's session terminals 1 to 9 and forgets their tails.
  void closeThread(const std::string& thread_id);
  void closeWhere(const std::function<bool(const std::string& key, const std::string& dir)>& drop);
  void closeAll();
  // What the live terminal under the key runs, as one line; "" when idle.
  std::string running(const std::string& key);
  std::shared_ptr<Shell> live(const std::string& key);
  // True while one of the thread's session terminals (1 to 9) is live.
  bool openFor(const std::string& thread_id);

  // The requests.
  Result<TerminalOpened> terminalRequest(const std::string& thread_id, const std::string& dir, int n,
                                         int cols, int rows);
  TerminalBusy terminalBusy(const std::string& thread_id, int n);
  Result<TerminalOpened> shellRequest(const std::string& id, const std::string& work_dir, int cols, int rows);
  TerminalBusy shellBusy(const std::string& id);

  // Starts an action's command as the terminal under the key; fails with
  // the busy sentence while a live terminal has the key.
  Result<std::shared_ptr<Shell>> runInTerminal(const std::string& key, const std::string& dir,
                                               const link::Action& action);
  // The exit code of an action terminal, once its reader has finished.
  int waitAction(const std::shared_ptr<Shell>& shell);

  Host& host() { return *o_.host; }
  const Clock& clock() const { return *o_.clock; }

 private:
  EnvList termEnv(const std::string& key, const std::string& dir);
  PtyStart startOf(const std::string& key, const std::string& dir, int cols, int rows);
  // Stores a new terminal under the key, taking over the key's tail.
  std::shared_ptr<Shell> adopt(const std::string& key, const std::string& dir,
                               std::shared_ptr<PtyProcess> proc) VARNEL_REQUIRES(mu_);
  // Starts the reader and writer; a terminal whose tasks cannot start is
  // closed and ended.
  void serve(const std::shared_ptr<Shell>& shell);
  void readTerminal(const std::shared_ptr<Shell>& shell);
  void writeTerminal(const std::shared_ptr<Shell>& shell);
  void watchHidden(const std::shared_ptr<Shell>& shell, Hider* hider, bool last);
  void output(const std::string& key, const TerminalOutput& out, bool outbox);

  TerminalsOptions o_;
  Workers tasks_;

  // Lock order: mu_ before a Shell's own mu.
  Mutex mu_;
  std::map<std::string, std::shared_ptr<Shell>> terms_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, Scrollback> tails_ VARNEL_GUARDED_BY(mu_);
  bool shut_ VARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace varnel::terminal
