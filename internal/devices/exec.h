// How outside programs of the device back-ends run (xcrun simctl, adb, the
// emulator, the simulator helpers, the scrcpy server): the runner `Exec`,
// so tests and other hosts can drive the back-ends with their own, and the
// operating system's `OS`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace varnel::devices {

// What a program printed on its standard output, with how it ended: a
// status that holds an error when it failed, which may come with output
// written before. A failure's error is cut to its last lines; `errOut`
// keeps the whole of standard error (its last 64 KiB) for callers that
// look for a sentence the program wrote.
struct CmdOutput {
  std::string out;
  Status status;
  std::string errOut;
};

// A started program with pipes to it.
class Proc {
 public:
  virtual ~Proc() = default;
  // Its standard input, written to and closed by the caller (-1 once
  // closed), and its standard output and error to read from.
  virtual int In() const = 0;
  virtual void CloseIn() = 0;
  virtual int Out() const = 0;
  virtual int Err() const = 0;
  // Waits until the program has ended; its exit error, or none.
  virtual Status Wait() = 0;
  // SIGKILL to the program and its process group.
  virtual void Kill() = 0;
  // Closed once the program has ended and its exit is recorded.
  virtual const Latch& Closed() const = 0;
};

class Exec {
 public:
  virtual ~Exec() = default;
  // The path exists (links followed).
  virtual bool Exists(const std::string& path) = 0;
  // The program's full path through PATH.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
  // Runs the program to its end with `input` on its standard input (empty
  // when absent) and collects its output; ending ctx kills it. A failure's
  // error is the last 3 lines of its trimmed standard error, or the failure
  // itself when that is empty.
  virtual CmdOutput Output(const Context& ctx, const std::optional<std::string>& input,
                           const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts the program in a process group of its own and lets it run on
  // alone, past this process; only a failure to start is reported.
  virtual Status Spawn(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts the program with pipes to its three standard streams.
  virtual Result<std::shared_ptr<Proc>> Start(const std::string& program,
                                              const std::vector<std::string>& args) = 0;
};

// The operating system's runner. It keeps no state.
class OS : public Exec {
 public:
  bool Exists(const std::string& path) override;
  Result<std::string> LookPath(const std::string& name) override;
  CmdOutput Output(const Context& ctx, const std::optional<std::string>& input, const std::string& program,
                   const std::vector<std::string>& args) override;
  Status Spawn(const std::string& program, const std::vector<std::string>& args) override;
  Result<std::shared_ptr<Proc>> Start(const std::string& program,
                                      const std::vector<std::string>& args) override;
};

// The last `n` lines of `text`, joined by new lines.
std::string lastLines(std::string_view text, size_t n);

}  // namespace varnel::devices
