// The core's end of the shell link: a loopback TCP port published with a
// fresh secret in core.json, a first line that proves the secret, then one
// JSON message per line both ways. One shell is served at a time; a shell
// that connects replaces the one before it. The same file lets a second
// core find out that this one serves the folder (Running).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/internal/shelllink/records.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"

namespace varnel::net {
class Listener;
}

namespace varnel::desktop::shelllink {

// What Send, Call and the other shell operations answer without a shell.
extern const Error kErrNoWindow;  // "shelllink: Varnel's window is not running"

// Lines after the first may be this long, the line feed included.
inline constexpr size_t kMaxLine = 64u << 20;
// The first line must fit in this many bytes and come within kFirstLineTime.
inline constexpr size_t kMaxFirstLine = 4096;
inline constexpr Duration kFirstLineTime = seconds(5);
// Every write to a shell has this long.
inline constexpr Duration kWriteTime = seconds(5);
// A show that failed is sent to a shell that attaches within this long.
inline constexpr Duration kShowKeep = seconds(50);
// The handler queue of one shell.
inline constexpr size_t kHandlerQueue = 64;

struct Options {
  std::string dir;      // the profile folder, where core.json lives
  std::string version;  // the core's version
  // The `shell` member of the welcome, asked afresh at every attach; empty
  // for none.
  std::function<RawJson()> welcome;
  // The three status flags; false when not given.
  std::function<bool()> notify, awake, ports;
  // A newly attached shell pushed out the one before it.
  std::function<void()> on_replace;
  // Answers every message from the shell that is not an answer to a core
  // request; an empty RawJson answers without data.
  std::function<Result<RawJson>(const Message&)> handle;
  // Called by the reader at once for every "stop", before it is queued.
  std::function<void(const Message&)> on_stop;
  std::function<void()> on_attach, on_detach;
  std::shared_ptr<Logger> log;  // the default logger when empty

  // Internal, for tests: the clock that ages a pending show, and how long a
  // connection has for its first line.
  const Clock* clock = nullptr;
  Duration first_line_time = kFirstLineTime;
};

class Server {
 public:
  explicit Server(Options o);
  // Join.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:0, makes the secret, writes core.json and starts
  // accepting. When the file cannot be written nothing listens.
  Status Start();
  // Stops serving: no new shell is attached, the listener closes, a shell
  // that goes away no longer reaches on_detach, and core.json is removed
  // when it still describes this server. Acts once.
  void Leave();
  // Leave, then closes every connection.
  void Close();
  // Close, then waits until the server's workers have ended, so that no
  // option is called any more.
  void Join();

  bool Attached() const;
  // The State this server wrote (empty before Start).
  State state() const;

  // One message without an id; data is left out when empty.
  Status Send(std::string_view kind, const RawJson& data = {});
  // A request to the shell that waits for its answer, the connection's end
  // or ctx's end. An answer's error comes back with exactly its text.
  Result<RawJson> CallRaw(const Context& ctx, std::string_view kind, const RawJson& args = {});
  // The same, decoding the answer's data (when there is any) into *out.
  template <typename T>
  Status Call(const Context& ctx, std::string_view kind, const RawJson& args, T* out) {
    RawJson data = TRY(CallRaw(ctx, kind, args));
    if (out == nullptr || data.empty()) return OkStatus();
    *out = TRY(DecodeJson<T>(data.text));
    return OkStatus();
  }

  // The core's view of the shell.
  void Show(const std::string& url);
  Result<std::string> PickFolder();
  Status Notify(const Notification& n);
  void Changed(const CoreStatus& status);
  bool Focused() const;
  std::string Clipboard();
  Status OpenAtLogin(bool on);
  bool OpensAtLogin() const;

  void SetFocused(bool on);
  void SetOpensAtLogin(bool on);

  struct Conn;

 private:
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);
  void attach(const std::shared_ptr<Conn>& c);
  void readLoop(const std::shared_ptr<Conn>& c);
  void handleLoop(const std::shared_ptr<Conn>& c);
  void detach(const std::shared_ptr<Conn>& c);
  Status write(const std::shared_ptr<Conn>& c, const Message& m);
  std::shared_ptr<Conn> attached() const;
  Status sendStatus(const std::shared_ptr<Conn>& c, const ShellStatus& st);
  void pruneWorkers();

  // Constant after construction.
  const Options o_;
  const Clock& clock_;
  std::shared_ptr<Logger> log_;

  // Set by Start before the accept worker begins; constant afterwards.
  std::unique_ptr<net::Listener> ln_;
  State state_;
  ScopedContext serving_;  // ends when the server leaves

  // State below is protected by mu_. It is never held while writing to a
  // connection or calling an option.
  mutable std::mutex mu_;
  std::shared_ptr<Conn> shell_;
  bool focused_ = false;
  bool login_ = false;
  std::optional<ShellStatus> status_;
  std::string show_;
  MonoTime show_at_{};
  uint64_t next_id_ = 0;
  bool stopped_ = false;
  bool listening_ = false;

  // Workers: the accept worker and one per connection, joined by the
  // destructor. Protected by workers_mu_ (taken after mu_ if ever both).
  struct Worker {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex workers_mu_;
  std::list<Worker> workers_;
  std::jthread accept_;
};

// Reads and decodes <dir>/core.json.
Result<State> ReadState(const std::string& dir);

// True when a core answers a probe at the address core.json names: 1 s to
// connect and 2 s for the whole exchange.
bool Running(const std::string& dir);

}  // namespace varnel::desktop::shelllink
