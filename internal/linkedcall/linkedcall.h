// Linked calls: small pieces of work another of the person's machines asks
// this one to do through the hub (run one command, read or write one file).
// These are the parts without a runner: the table of calls under way, the
// captured output, the command's environment and folder, the paths of reads
// and writes, the look-only checks, and the reads and writes themselves.
//
// A look-only call may never see this machine's logins, keys or Varnel's
// own sign-in, whether it names them directly or through a link; it may not
// write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/link/moved.h"

namespace varnel::linkedcall {

// Calls (commands, reads and writes) running at once.
inline constexpr int kMaxCalls = 8;
// Time limits of a command, in seconds.
inline constexpr int kDefaultTimeout = 60;
inline constexpr int kMaxTimeout = 600;
// Output kept of a command: this much of its start and of its end.
inline constexpr size_t kHalfCap = 32768;
// Largest file read or written.
inline constexpr size_t kMaxFile = 1 << 20;
// New files' permissions.
inline constexpr unsigned kNewFileMode = 0644;

inline constexpr std::string_view kTooMany =
    "This device runs as many linked calls as it may at once; try again when one ends.";
inline constexpr std::string_view kStopped = "The call was stopped.";

// The calls under way: how many run, and how to stop each command.
class Calls {
 public:
  // A slot for one more call; false when kMaxCalls already run.
  bool take();
  void give();
  // Remembers how to stop the command of `id`, until done.
  void add(const std::string& id, std::function<void()> stop);
  void done(const std::string& id);
  // Stops the command of `id`; false when none of that id is running. The
  // stop function runs outside the table's lock.
  bool cancel(const std::string& id);

 private:
  Mutex mu_;
  std::map<std::string, std::function<void()>> stops_ VARNEL_GUARDED_BY(mu_);
  int running_ VARNEL_GUARDED_BY(mu_) = 0;
};

// A command's output: its first and last kHalfCap bytes, and how many it
// wrote in all.
class Capped {
 public:
  void Write(std::string_view data);
  // The kept text, with a line saying how much was left out between its
  // ends, and whether anything was; runs of bytes that are not UTF-8 become
  // U+FFFD.
  std::pair<std::string, bool> text() const;

 private:
  mutable Mutex mu_;
  std::string head_ VARNEL_GUARDED_BY(mu_);
  std::string tail_ VARNEL_GUARDED_BY(mu_);
  uint64_t total_ VARNEL_GUARDED_BY(mu_) = 0;
};

// The seconds a command may run: `timeout`, 60 when 0 or less, at most 600.
int timeLimit(int timeout);

// The whole environment of a linked command, from the home folder and the
// core's own environment (only a few of its variables pass).
std::vector<std::string> remoteEnv(const std::string& home, const std::vector<std::string>& core_env);

// Varnel's own folders: `agent_dir` (VARNEL_AGENT_DIR; "" when unset), then
// "varnel" and "Varnel" in the configuration folder (when known), each with
// its links resolved when it can be.
std::vector<std::string> ownDirs(const std::string& agent_dir, const std::string& config_dir);

// Where a command runs: the home folder for "" or "~", else `dir` taken
// from the home folder unless absolute; it must be an existing folder.
Result<std::string> callDir(const std::string& home, const std::string& dir);

// The full, cleaned path of a read or write.
Result<std::string> filePath(const std::string& home, const link::RemoteCall& call);

// Whether a look-only call may not touch `path`, as written or as its links
// resolve.
bool secret(const std::string& path, const std::string& home, const std::vector<std::string>& own);

// The refusal of a look-only command run in `dir` (its program, and each
// argument that names a path), or "".
std::string lookOnlyRefusal(const std::vector<std::string>& argv, const std::string& dir,
                            const std::string& home, const std::vector<std::string>& own);

// A file's contents: text is answered, anything else only marked binary.
Result<link::RemoteFile> remoteRead(const link::RemoteCall& call, const std::string& home,
                                    const std::vector<std::string>& own);

// What a command of a linked call needs of this machine.
struct Machine {
  std::string home;                   // "" when there is none
  std::vector<std::string> core_env;  // the core's own environment
  std::vector<std::string> own;       // ownDirs
  Calls* calls = nullptr;             // where a running command can be stopped from
  const Clock* clock = nullptr;       // the real one when null
};

// Runs the command of a call in a session of its own, with only the
// linked-call environment and no input, its output and errors captured
// together. A command past its time limit is killed and answered with
// timed_out; one stopped (cancel, or `ctx` ending) fails with kStopped.
Result<link::ExecResult> remoteExec(const Context& ctx, const link::RemoteCall& call, const Machine& m);

// Replaces or creates a plain file through a temporary file beside it,
// keeping an existing file's permission bits.
Result<link::RemoteFile> remoteWrite(const link::RemoteCall& call, const std::string& home);

}  // namespace varnel::linkedcall
